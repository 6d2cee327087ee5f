# The repository root, also when a separate build (tests/tsan) includes this file.
get_filename_component(VUSK_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Where the install step puts npm packages (grammars, protocol peers): $VUSK_NPM_DIR when set,
# as scripts/install-deps.sh does, else build/npm.
if(NOT "$ENV{VUSK_NPM_DIR}" STREQUAL "")
  set(VUSK_NPM_DIR "$ENV{VUSK_NPM_DIR}")
else()
  set(VUSK_NPM_DIR "${VUSK_ROOT}/build/npm")
endif()

# vusk_package(NAME <pkg> SOURCES ... DEPS ...): one static library per package, target
# vusk_<pkg>, alias vusk::<pkg>. Include paths are from the repository root
# ("internal/<pkg>/<file>.h").
function(vusk_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target vusk_${P_NAME})
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${VUSK_ROOT})
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  add_library(vusk::${P_NAME} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY VUSK_PACKAGES_IN_ORDER ${target})
endfunction()

# vusk_check_layering(): fails the configure when a package links a package defined after it.
# Packages are added in layer order (internal/CMakeLists.txt, then desktop/CMakeLists.txt), so
# a link to a later one is a link upwards. Called once, after every package is defined; it reads
# each package's links as they finally stand, those added by target_link_libraries included.
function(vusk_check_layering)
  get_property(packages GLOBAL PROPERTY VUSK_PACKAGES_IN_ORDER)
  set(index 0)
  foreach(target IN LISTS packages)
    set(vusk_layer_${target} ${index})
    math(EXPR index "${index} + 1")
  endforeach()
  set(faults)
  foreach(target IN LISTS packages)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      # generator expressions ($<LINK_GROUP:…>, $<$<BOOL:…>:…>) may hold packages too
      string(REGEX MATCHALL "vusk(::|_)[A-Za-z0-9_]+" named "${link}")
      foreach(name IN LISTS named)
        if(NOT TARGET ${name})
          continue()
        endif()
        get_target_property(dep ${name} ALIASED_TARGET)
        if(NOT dep)
          set(dep ${name})
        endif()
        if(NOT DEFINED vusk_layer_${dep})
          continue()
        endif()
        if(NOT vusk_layer_${dep} LESS vusk_layer_${target})
          list(APPEND faults "  ${target} links ${dep}, which is not below it")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "A package may only link packages below it in the layer order:\n${text}")
  endif()
endfunction()

# vusk_test(NAME <name> [SESSION_BUS] SOURCES ... DEPS ...): a GoogleTest binary registered with
# CTest. With SESSION_BUS each run starts inside a private D-Bus session with an unlocked
# gnome-keyring, as on a user's desktop (tests/support/session_bus/main.cpp); without those
# programs it is skipped (77).
#
# With APP the test drives a whole desktop App, and a program of its own would carry the whole
# desktop (380 MB in the sanitizer build; thirty such programs outgrew a CI machine's disk). Its
# sources are compiled as an object library under <name>, which takes the package's definitions
# as a program would, and vusk_link_app_tests() links all of them into one program per kind of
# start: desktop_app_test, and desktop_app_session_test for those with SESSION_BUS.
function(vusk_test)
  if(NOT VUSK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SESSION_BUS;APP" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_APP)
    add_library(${T_NAME} OBJECT ${T_SOURCES})
    target_link_libraries(${T_NAME} PUBLIC ${T_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${T_NAME} PRIVATE
      VUSK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VUSK_BUILD_DIR="${PROJECT_BINARY_DIR}")
    set(program desktop_app_test)
    if(T_SESSION_BUS)
      set(program desktop_app_session_test)
    endif()
    set_property(GLOBAL APPEND PROPERTY VUSK_APP_TESTS_${program} ${T_NAME})
    get_property(longest GLOBAL PROPERTY VUSK_APP_TIMEOUT_${program})
    if(NOT longest OR T_TIMEOUT GREATER longest)
      set_property(GLOBAL PROPERTY VUSK_APP_TIMEOUT_${program} ${T_TIMEOUT})
    endif()
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_SESSION_BUS)
    target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} vusk::testsupport_session_bus GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  # Tests find fixtures and build products (e.g. npm peers under build/npm) through these.
  target_compile_definitions(${T_NAME} PRIVATE
    VUSK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VUSK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  set(skip)
  if(T_SESSION_BUS)
    set(skip SKIP_RETURN_CODE 77)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${skip})
endfunction()

# vusk_link_app_tests(): the programs of the APP tests, called once after every test is defined.
# Each runs its tests one per process as any test program does; a run's time limit is the
# longest any of its tests asked for.
function(vusk_link_app_tests)
  foreach(program desktop_app_test desktop_app_session_test)
    get_property(members GLOBAL PROPERTY VUSK_APP_TESTS_${program})
    if(NOT members)
      continue()
    endif()
    # The sanitizer build's options for the window toolkit come first (desktop/sanitizer_options.cpp).
    add_executable(${program} ${vusk_sanitizer_options})
    target_link_libraries(${program} PRIVATE ${members})
    set(skip)
    if(program STREQUAL desktop_app_session_test)
      target_link_libraries(${program} PRIVATE vusk::testsupport_session_bus)
      set(skip SKIP_RETURN_CODE 77)
    else()
      target_link_libraries(${program} PRIVATE GTest::gtest_main)
    endif()
    get_property(timeout GLOBAL PROPERTY VUSK_APP_TIMEOUT_${program})
    gtest_discover_tests(${program}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout} ${skip})
  endforeach()
endfunction()

# vusk_static_pkg(<prefix> <module>...): the pkg-config modules as the target PkgConfig::<prefix>,
# linked from the modules' static archives where Debian ships them (built as position-independent
# code). Each shared library costs every start of the program its loading and symbol binding, and
# the command line starts the program for every one-shot run. What a module needs besides its own
# libraries (libm, threads) stays shared; zlib is opened on first use. The archives of several modules form a link
# group, so their order does not matter. Each library has one prefix, the same in every package
# (the target is global and made once): a program with both the archive and the shared library
# would hold two copies of it.
function(vusk_static_pkg prefix)
  if(TARGET PkgConfig::${prefix})
    return()
  endif()
  pkg_check_modules(${prefix} REQUIRED ${ARGN})
  set(own)
  foreach(name IN LISTS ${prefix}_LIBRARIES)
    find_library(VUSK_ARCHIVE_${name} NAMES lib${name}.a HINTS ${${prefix}_LIBRARY_DIRS})
    if(VUSK_ARCHIVE_${name})
      list(APPEND own ${VUSK_ARCHIVE_${name}})
    else()
      list(APPEND own ${name})
    endif()
  endforeach()
  set(others)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name STREQUAL "z")
      list(APPEND others vusk::lazy_z)  # opened on first use (internal/lazylib)
    elseif(NOT name IN_LIST ${prefix}_LIBRARIES AND NOT name STREQUAL "pthread")
      list(APPEND others ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES others)
  list(LENGTH own count)
  if(count GREATER 1)
    set(own "$<LINK_GROUP:RESCAN,${own}>")
  endif()
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${own};${others};Threads::Threads")
endfunction()

# The programs installed on Linux: `cmake --install` of a release build, and a Debian package of
# the same layout (`cpack -G DEB` in the build folder). vusk and its keeper go to bin/ (their own
# rules); the desktop program lives in a folder of its own with its tabs' runtime child where it
# looks for it (vusk-runtime/vusk), each program with a keeper beside it, and bin/vusk-desktop
# links to it. A desktop entry and an icon put it in the desktop's menus.
#
#   <prefix>/bin/vusk, bin/vusk-keeper, bin/vusk-desktop -> ../lib/vusk-desktop/vusk-desktop
#   <prefix>/lib/vusk-desktop/vusk-desktop, vusk-keeper, vusk-runtime/vusk, vusk-runtime/vusk-keeper
#   <prefix>/share/applications/vusk-desktop.desktop
#   <prefix>/share/icons/hicolor/scalable/apps/vusk-desktop.svg
set(vusk_desktop_home lib/vusk-desktop)
set(vusk_linux_files ${PROJECT_SOURCE_DIR}/desktop/linux)

install(TARGETS vusk-desktop vusk-keeper RUNTIME DESTINATION ${vusk_desktop_home})
install(TARGETS vusk vusk-keeper RUNTIME DESTINATION ${vusk_desktop_home}/vusk-runtime)
install(FILES ${vusk_linux_files}/vusk-desktop.svg DESTINATION share/icons/hicolor/scalable/apps)
# At install time, so that a prefix given to `cmake --install --prefix` is the one the link and
# the entry's command name.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${vusk_desktop_home}/vusk-desktop \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vusk-desktop\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vusk-desktop\")
  set(VUSK_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/vusk-desktop\")
  configure_file(\"${vusk_linux_files}/vusk-desktop.desktop.in\" \"${PROJECT_BINARY_DIR}/linux/vusk-desktop.desktop\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/linux/vusk-desktop.desktop\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\")
")

string(REGEX REPLACE "^v" "" vusk_package_version "${VUSK_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vusk)
set(CPACK_PACKAGE_VERSION ${vusk_package_version})
set(CPACK_PACKAGE_CONTACT "vusk developers <vusk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "律师 AI 伙伴：终端程序 vusk 与桌面程序 vusk-desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The libraries linked at the start through dpkg-shlibdeps; those opened on first use
# (cmake/lazy_library.cmake), which it cannot see, by the packages of the files the build took
# them from; then, by name, what the programs need at run time that no link shows (the list
# scripts/install-deps.sh installs for running, less what only building needs).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(vusk_package_depends
    # programs vusk and the desktop run: the tools' git and ripgrep, the shell sandbox, PDF text,
    # desktop notifications, opening a file or link in the desktop's own program, the import of
    # another tool's settings, the CA store for TLS, the zone database of deadlines
    ca-certificates git ripgrep bubblewrap slirp4netns poppler-utils python3 libnotify-bin xdg-utils sqlite3 tzdata
    # the materials' OCR engine: a private environment from Debian's interpreter, PyMuPDF and
    # Pillow, libtesseract and leptonica loaded by it, and its recognition data
    python3-venv python3-fitz python3-pil tesseract-ocr libtesseract5 liblept5 tesseract-ocr-eng
    tesseract-ocr-chi-sim tesseract-ocr-chi-tra
    # the window's Chinese face; the delivery faces every PDF and DOCX export loads (Noto Serif
    # CJK SC, and AR PL UMing with Hanazono Mincho A, whose TrueType outlines a DOCX carries)
    fonts-noto-cjk fonts-arphic-uming fonts-hanazono
    # dictation: the web view records through GStreamer, its recorder needs transcodebin
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)
get_property(vusk_lazy_files GLOBAL PROPERTY VUSK_LAZY_LIBRARY_FILES)
foreach(file ${vusk_lazy_files})
  execute_process(COMMAND dpkg-query -S "${file}" OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND owner MATCHES "^([^:,]+)")
    list(APPEND vusk_package_depends ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES vusk_package_depends)
list(JOIN vusk_package_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
if(VUSK_TESTS)
  add_test(NAME linux_package_depends COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/linux_package_depends_test.sh
           ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(linux_package_depends PROPERTIES SKIP_RETURN_CODE 77)
  # The install and the package take only what `./run.sh desktop` builds (a release tree is
  # configured, not built: a few seconds).
  add_test(NAME run_sh_desktop_builds_all_it_installs
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/release_install_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(run_sh_desktop_builds_all_it_installs PROPERTIES TIMEOUT 300 ENVIRONMENT VUSK_NPM_DIR=${VUSK_NPM_DIR})
endif()

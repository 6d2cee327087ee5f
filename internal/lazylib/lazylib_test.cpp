#include "internal/lazylib/lazylib.h"

#include <crypt.h>
#include <curl/curl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vusk::lazylib {
namespace {

// zlib and libcrypt, which every start loaded though a one-shot run calls neither: opened by
// their first call, which gets the real function with its arguments. First in the file: curl
// below brings zlib with it.
TEST(LazyLibrary, ZlibAndCryptAreOpenedOnFirstUse) {
  ASSERT_FALSE(Opened("libz.so.1")) << "linked at the start";
#if VUSK_CRYPT_LINKED_AT_START
  // Sanitized builds link it: their crypt_r interceptor binds to it at the start.
  EXPECT_TRUE(Opened("libcrypt.so.1"));
#else
  ASSERT_FALSE(Opened("libcrypt.so.1")) << "linked at the start";
#endif
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("vusk"), 4), 0xe3581802u);
  EXPECT_TRUE(Opened("libz.so.1"));
  crypt_data data{};
  const char* hashed = crypt_r("secret", "$5$rounds=1000$abcdefgh$", &data);
  ASSERT_NE(hashed, nullptr);
  EXPECT_EQ(std::string(hashed).rfind("$5$rounds=1000$abcdefgh$", 0), 0u) << hashed;
  EXPECT_TRUE(Opened("libcrypt.so.1"));
}

// The program starts without the library; the first call opens it, variadic calls keep their
// arguments, and threads that make the first call at once all get the real function.
TEST(LazyLibrary, OpenedOnFirstUseWithEveryArgumentKept) {
  ASSERT_FALSE(Opened("libcurl.so.4")) << "linked at the start";
  std::vector<std::string> versions(8);
  {
    std::vector<std::jthread> threads;
    for (std::string& v : versions) threads.emplace_back([&v] { v = curl_version(); });
  }
  EXPECT_TRUE(Opened("libcurl.so.4"));
  for (const std::string& v : versions) EXPECT_EQ(v.rfind("libcurl/", 0), 0u) << v;

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/a?b=1"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1234L), CURLE_OK);
  char* url = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "http://127.0.0.1:9/a?b=1");
  curl_easy_cleanup(easy);
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

}  // namespace
}  // namespace vusk::lazylib

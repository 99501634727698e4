/* The floor for start-up. scripts/bench builds it static (no dynamic loader at all), and
 * dynamically against tamrix's shared libraries to measure what loading them costs; with
 * BENCH_CURL_INIT it also starts libcurl as tamrix get does before its first request. */
#include <stdio.h>
#ifdef BENCH_CURL_INIT
#include <curl/curl.h>
#endif

int main(void) {
#ifdef BENCH_CURL_INIT
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_easy_cleanup(curl_easy_init());
#endif
  puts("hello, world");
  return 0;
}

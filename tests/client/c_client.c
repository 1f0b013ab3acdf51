/* SPDX-License-Identifier: MIT */
/* The client library from C, as an application would use it: check,
 * download with a progress callback, print what it learnt. Built as C so
 * that the public header stays C. Usage: c_client INSTALL_DIR */
#include <stdio.h>
#include <zav/client.h>

static void progress(uint64_t received, uint64_t total, void* user) {
  uint64_t* calls = (uint64_t*)user;
  if (received > total)
    printf("received %llu beyond %llu\n", (unsigned long long)received, (unsigned long long)total);
  ++*calls;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zav_client* client = zav_client_new(argv[1]);
  zav_update_info info;
  int result = zav_client_check(client, &info);
  printf("check %d update %d version %s size %llu json %s\n", result, info.update, info.version,
         (unsigned long long)info.size, zav_client_check_json(client));
  if (result == ZAV_OK && info.update) {
    uint64_t calls = 0;
    result = zav_client_download(client, progress, &calls);
    printf("download %d progress-calls %s error \"%s\"\n", result, calls > 0 ? "some" : "none",
           zav_client_error(client));
  } else {
    printf("error \"%s\"\n", zav_client_error(client));
  }
  zav_client_free(client);
  return result;
}

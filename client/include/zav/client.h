/* SPDX-License-Identifier: MIT */
/* The update client: checks an installation's signed feed, downloads the
 * archive it offers (resuming, verified) and starts the updater. A C
 * interface, so that programs in any language can call it; link with
 * `pkg-config --cflags --libs zav-client`. Functions of one client are not
 * to be called from two threads at once. */
#ifndef ZAV_CLIENT_H_
#define ZAV_CLIENT_H_

#include <stdint.h>

#ifndef ZAV_CLIENT_API
#define ZAV_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results: also the exit statuses of the zav-update command. */
#define ZAV_OK 0
#define ZAV_FAILED 1       /* a local failure: files, the updater, a bad download */
#define ZAV_USAGE 2        /* wrong arguments or settings (no FeedURL, ...) */
#define ZAV_FEED_REFUSED 3 /* the feed is not signed by a trusted key, expired, replayed, ... */
#define ZAV_NETWORK 4      /* the server could not be reached or kept failing */
#define ZAV_METERED 5      /* a metered network and downloads on it not allowed */

typedef struct zav_client zav_client;

/* The outcome of a check. The strings belong to the client and stay valid
 * until its next call; empty, never NULL. */
typedef struct zav_update_info {
  int update;          /* 1: an update is offered */
  const char* version; /* the offered version */
  const char* file;    /* the archive's file name */
  uint64_t size;       /* its size in bytes */
  int critical;        /* 1: a critical release */
  const char* notes;   /* release notes */
  const char* reason;  /* with update 0: why not ("up to date", ...) */
} zav_update_info;

/* Called as bytes arrive: received so far (resumed bytes included) of total. */
typedef void (*zav_progress_fn)(uint64_t received, uint64_t total, void* user);

/* A client for the installation in `install_dir` (settings in its
 * updater.ini, [Update]); NULL only when out of memory. */
ZAV_CLIENT_API zav_client* zav_client_new(const char* install_dir);
ZAV_CLIENT_API void zav_client_free(zav_client* client);

/* Where update.kab goes (default INSTALL_DIR/updates/0); the client keeps
 * its state file in that directory's parent. */
ZAV_CLIENT_API void zav_client_set_update_dir(zav_client* client, const char* dir);
/* The updater program apply starts (default INSTALL_DIR/updater). */
ZAV_CLIENT_API void zav_client_set_updater(zav_client* client, const char* path);
/* 1: download on a metered network too (also AllowMetered=1 in [Update]). */
ZAV_CLIENT_API void zav_client_set_allow_metered(zav_client* client, int allow);

/* Fetches and verifies the feed and decides whether to update. ZAV_OK when
 * the check was made, whatever it decided. */
ZAV_CLIENT_API int zav_client_check(zav_client* client, zav_update_info* info);
/* The last successful check as one JSON object (as `zav-update check` prints). */
ZAV_CLIENT_API const char* zav_client_check_json(const zav_client* client);

/* Checks, then downloads the offered archive into UPDATE_DIR/update.kab
 * through update.kab.part, resuming what an earlier run left. ZAV_OK only
 * when a verified update.kab is in place. `progress` may be NULL. */
ZAV_CLIENT_API int zav_client_download(zav_client* client, zav_progress_fn progress, void* user);

/* Starts the updater for UPDATE_DIR, detached: it waits for `wait_pid` to
 * end (0: does not wait) and then, when `argv` is not NULL, starts argv[0]
 * with the arguments that follow (a NULL-terminated list). Returns once
 * the updater has been started. */
ZAV_CLIENT_API int zav_client_apply(zav_client* client, long wait_pid, const char* const* argv);

/* Why the last call failed, or a warning it reported (a damaged state file
 * replaced); empty when there is none. */
ZAV_CLIENT_API const char* zav_client_error(const zav_client* client);
ZAV_CLIENT_API const char* zav_client_warning(const zav_client* client);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_CLIENT_H_ */

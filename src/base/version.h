// Build constants: the release text and what the crash notice and -v print.
#ifndef QUARN_VERSION_H
#define QUARN_VERSION_H

#define APP_SHORTNAME "quarn"
#define QUARN_RELEASE "0.1"
// The full version string: product word, a slash, the release text.
#define full_appname_string "quarn/" QUARN_RELEASE
#define version_string QUARN_RELEASE
#define CONFIG_HOST_TYPE "x86_64-pc-linux-gnu"
#define QUARN_CONFIGURE_OPTIONS "cmake"
// Crash notices are mailed only within ten days of this time (seconds since 1970).
#define QUARN_RELEASE_TIME 1797379200
#define QUARN_BUG_REPORT_ADDRESS "quarn-bugs@localhost"

#endif

// What `docreg serve` is told: on its command line, or in a configuration file (--config) of
// "key = value" lines whose keys are the options' names without their dashes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host::serve {

struct ServeOptions {
  std::optional<std::string> db;  // none: the built-in sample registry (for trying it out)
  std::string listen = "127.0.0.1:8080";
  std::optional<std::string> users;             // an htpasswd file (bcrypt)
  bool db_login = false;                        // sign the clerks in as their own PostgreSQL roles
  std::optional<std::string> certificate, key;  // PEM files; both or neither
  std::optional<std::string> name;              // the registry as the page names it
  int exports = 0;                              // at once; 0: the CPUs the service may use
  int keep_minutes = 30;                        // how long a workbook is kept for its owner
  int grace_seconds = 60;                       // on SIGTERM, how long running exports may go on
  std::optional<std::string> folder;            // the private folder of the workbooks
  int session_minutes = 480;                    // a session ends this long after its sign-in
  int idle_minutes = 30;                        // or this long after its last request
  int timeout_seconds = 30;  // a connection that sends nothing this long is closed
};

// Reads the arguments after "serve", and the file that --config names; an option on the command
// line wins over the same key in the file. Raises UsageError saying what is wrong (a missing
// --users or --db-login, both, a certificate without its key, a wrong number, an unknown key).
ServeOptions ParseServeArguments(const std::vector<std::string>& args);

// The address and port of --listen: "HOST:PORT", "[IPV6]:PORT". Raises UsageError.
struct ListenAddress {
  std::string host;
  int port = 0;
};
ListenAddress ParseListen(const std::string& text);

// True when `host` is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& host);

}  // namespace host::serve

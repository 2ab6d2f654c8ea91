// PostgreSQL through libpq, owned: a connection to a server and the results of its commands.
// Failures of commands raise platform::EDatabaseError with the server's own message.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// A command's result, cleared when it goes.
class PgResult {
 public:
  PgResult() = default;
  // Takes ownership of `result` (which may be null).
  explicit PgResult(PGresult* result) : result_(result) {}

  PGresult* get() const { return result_.get(); }
  explicit operator bool() const { return result_ != nullptr; }
  int Rows() const { return result_ ? PQntuples(result_.get()) : 0; }

 private:
  struct Clear {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

// The server's message of a failed command (its primary text), as an error of the runtime.
[[noreturn]] void RaisePgError(const PGresult* result, PGconn* connection);

// One session with a server.
class PgConnection {
 public:
  // Connects to the server that `uri` names. Credentials come from the URI or the standard libpq
  // places (password file, service file, environment). Texts pass in UTF-8 and dates in their
  // ISO form, whatever the server's defaults. Raises HostError "cannot connect to the registry
  // <uri without password>: <libpq's reason>" when the URI is not valid, the server cannot be
  // reached or it refuses the login.
  static PgConnection Connect(const std::string& uri);

  PgConnection(PgConnection&&) noexcept;
  PgConnection& operator=(PgConnection&&) noexcept;
  ~PgConnection();

  PGconn* get() const { return connection_.get(); }
  // The server as messages name it: the URI without its password.
  const std::string& Name() const { return name_; }

  // Runs SQL of the host's own, which may hold several statements, and returns the result of the
  // last one, once pending work is finished. Raises with the server's message when a statement
  // fails.
  PgResult Execute(const std::string& sql);

  // Work that a user of the connection left in flight (results still to be read): `finish` reads
  // it, and runs before anything else is sent, once. Null for none.
  void SetPending(std::function<void()> finish) { pending_ = std::move(finish); }
  // Runs the pending work's finish, if any.
  void FinishPending();

  // Starts the read transaction unless one is open: read-only and repeatable read, so that every
  // command from its first query on sees one snapshot, and the statements that write are refused.
  // With snapshots shared (ShareSnapshots) it also exports that snapshot for other sessions.
  void BeginRead();
  // Ends the read transaction, if one is open, by rolling it back: whatever its commands did is
  // undone. Cursors opened in it close.
  void EndRead() noexcept;
  bool InTransaction() const;
  // Changes whenever a read transaction begins: what was opened under another number is gone.
  std::uint64_t Transaction() const { return transaction_; }

  // What a read transaction begun with snapshots shared offers other sessions while it lasts:
  // the snapshot they may import (pg_export_snapshot); how many more connections the server,
  // the role and the database can spare (each keeping at least half of its connections free
  // after them; 0 or less for none); how many other exports of the same registry (database and
  // schema) read at the same time, sharing the server's work; and the digest of this session's
  // settings (SettingsDigest), which a session must share to give the same answers.
  struct SharedSnapshot {
    std::string id;
    int spare_connections = 0;
    int other_exports = 0;
    std::string settings;
  };
  // From the next read transaction on, BeginRead exports its snapshot. Where the server will not
  // (a standby before version 10, a role denied pg_export_snapshot), the transaction begins
  // again without, and later ones do not try.
  void ShareSnapshots(bool share) { share_ = share; }
  // The snapshot of the present read transaction; nullptr when it shares none.
  const SharedSnapshot* Shared() const;

  // A digest of the session's settings that shape what queries answer and how their values read
  // (DateStyle, search_path, extra_float_digits and the rest that a user may set).
  std::string SettingsDigest();

  // Where another session of the same registry goes: the parameters this one was made with,
  // pinned to the server it reached (the one of several hosts, the address a name led to).
  // Holds the password, if the --db text gave one; `name` is the one to show.
  struct Beside {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string name;
  };
  Beside Parameters() const;

  // Connects to `where` without blocking beyond `wait`, which is called with the socket and
  // whether it must become writable (else readable), and returns false to give up. nullopt when
  // the server refuses the session (its connection limit, the role's, pg_hba.conf) or `wait`
  // gave up: the caller goes on without it, and nothing is told.
  static std::optional<PgConnection> ConnectBeside(
      const Beside& where, const std::function<bool(int socket, bool writing)>& wait);

 private:
  struct Finish {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };
  PgConnection(PGconn* connection, std::string name);
  // What Connect and ConnectBeside do once the session is open.
  void Prepare();

  std::unique_ptr<PGconn, Finish> connection_;
  std::string name_;
  std::string uri_;  // as given, for the sessions beside this one; never shown
  std::uint64_t transaction_ = 0;
  bool share_ = false;
  std::optional<SharedSnapshot> shared_;  // of transaction shared_in_
  std::uint64_t shared_in_ = 0;
  std::function<void()> pending_;
};

}  // namespace host

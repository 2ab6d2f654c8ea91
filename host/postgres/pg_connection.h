// PostgreSQL through libpq, owned: a connection to a server and the results of its commands.
// Failures of commands raise platform::EDatabaseError with the server's own message.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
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
  void BeginRead();
  // Ends the read transaction, if one is open, by rolling it back: whatever its commands did is
  // undone. Cursors opened in it close.
  void EndRead() noexcept;
  bool InTransaction() const;
  // Changes whenever a read transaction begins: what was opened under another number is gone.
  std::uint64_t Transaction() const { return transaction_; }

 private:
  struct Finish {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };
  PgConnection(PGconn* connection, std::string name);

  std::unique_ptr<PGconn, Finish> connection_;
  std::string name_;
  std::uint64_t transaction_ = 0;
  std::function<void()> pending_;
};

}  // namespace host

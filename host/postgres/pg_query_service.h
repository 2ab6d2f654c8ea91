// The host query service over PostgreSQL: it runs the plug-in's SQL inside the export's read-only
// transaction and hands back the result by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/postgres/pg_connection.h"
#include "host/postgres/pg_dataset.h"
#include "host/postgres/pg_read_ahead.h"
#include "host/registry/notices.h"
#include "host/registry/sql_shape.h"
#include "platform/db.h"

namespace host {

class PgQueryService : public platform::TQueryService {
 public:
  // Statements that a lookahead may add to one round trip, and the documents it must foresee
  // for reading ahead on other sessions to be worth their connections.
  static constexpr int kLookahead = 100;

  // Queries run on `connection`, inside its read transaction (started when none is open), so a
  // statement that writes is refused by the server. Failures are also told to `notices`.
  PgQueryService(PgConnection& connection, Notices& notices);
  ~PgQueryService() override;

  // Runs `sql` (Windows-1251), which must hold exactly one statement, and returns its result,
  // read whole, on the first row. Opening a name that is open already replaces its earlier
  // result. `flag` is accepted and not used. Raises EDatabaseError with the server's message when
  // it rejects the statement (a second statement, a write), and refuses statements that would end
  // the transaction or change the session (COMMIT, SET, CLOSE and the like). A failed statement
  // leaves the transaction as it was.
  //
  // Within one snapshot every answer is the one the server gives, however it is arrived at:
  // texts that differ only in integer literals share one statement, prepared once and run with
  // the literals as parameters; the text just answered is answered again from memory (the
  // plug-in reads each document's open tasks twice in a row); and texts that the lookahead
  // foresees are run in the same round trip as the one asked and answered from memory when asked.
  // When the connection shares its snapshot (PgConnection::ShareSnapshots) and the lookahead
  // foresees many documents to come, the foreseen texts of the shape run instead on sessions
  // beside the export's, in that snapshot (PgReadAhead), and a text that they did not foresee
  // runs here.
  platform::TDataSet* OpenQuery(const platform::AnsiString& name, const platform::AnsiString& sql,
                                int flag) override;
  // Releases the result opened under `name` (names match ignoring case); an unknown name is
  // passed over.
  void CloseQuery(const platform::AnsiString& name) override;

  // Foresees the queries to come: given the one integer literal of the text just asked, up to
  // `count` literals that the next texts of the same shape will likely hold, in their order.
  // Guesses that turn out wrong cost server time, not answers; after a round of guesses of which
  // none was asked the lookahead is no longer used.
  using Lookahead = std::function<std::vector<std::int64_t>(std::int64_t literal, int count)>;
  void SetLookahead(Lookahead lookahead) { lookahead_ = std::move(lookahead); }

  // Stops reading ahead on other sessions; call before the connection's read transaction ends.
  void EndRead() noexcept { read_ahead_.reset(); }
  // The reading ahead of the present transaction while there is one; else nullptr.
  const PgReadAhead* read_ahead() const { return read_ahead_.get(); }

  // Results open at present, statements prepared on the server so far, and round trips made to
  // run statements.
  std::size_t OpenCount() const { return open_.size(); }
  std::size_t PreparedCount() const { return prepared_.size(); }
  std::size_t RoundTrips() const { return round_trips_; }

 private:
  using Result = std::shared_ptr<const PgRows>;

  Result Answer(const std::string& sql);
  // The name of the prepared statement of `shape`; `prepare` when it is new and must be prepared
  // in this round trip.
  std::string StatementFor(const SqlShape& shape, bool& prepare);
  // The literals of the texts of `shape` that the documents foresee after `literals` (none when
  // the last guesses were all wrong); the answers read ahead before are forgotten.
  std::vector<std::int64_t> Foresee(const std::optional<SqlShape>& shape,
                                    const std::vector<std::int64_t>& literals);
  // Sends one round trip in a pipeline: savepoint, (prepare,) the text asked, the texts foreseen,
  // release.
  void SendRoundTrip(const std::string& sql, const std::optional<SqlShape>& shape,
                     const std::vector<std::int64_t>& literals, const std::string& statement,
                     bool prepare, const std::vector<std::int64_t>& foreseen);
  // Runs `sql`, whose literals in `shape` are `literals`, and the foreseen texts of its shape, in
  // a savepoint of their own and one round trip: an error rolls back to the savepoint, and the
  // read transaction, with the documents' cursor, goes on. Returns once the answer to `sql` is
  // in; the foreseen ones are left in flight.
  Result Run(const std::string& sql, const std::optional<SqlShape>& shape,
             const std::vector<std::int64_t>& literals);
  // The answer read ahead on other sessions for the text of `shape` with `literal`, if any;
  // starts reading ahead on the first chance in a transaction, and feeds it the literals to come.
  Result FromReadAhead(const SqlShape& shape, std::int64_t literal);
  void StartReadAhead(const SqlShape& shape, std::int64_t literal);
  // True while other sessions read the texts of the shape `key` ahead.
  bool ReadsAhead(const std::string& key) const;
  // Reads the foreseen results in flight up to the one for `until` (all when nullopt; none when
  // `until` is not among them).
  void ReadAhead(std::optional<std::int64_t> until);
  // Reads everything in flight and ends its round trip, rolling back to its savepoint when a
  // statement in it failed.
  void Settle();

  // A result handed out under a name, and the Key of its text's shape (empty for none).
  struct Entry {
    platform::AnsiString name;
    std::unique_ptr<PgDataSet> result;
    std::string shape;
  };
  std::vector<Entry>::iterator Find(const platform::AnsiString& name);

  PgConnection& connection_;
  Notices& notices_;
  std::vector<Entry> open_;
  // The last result closed, kept to take the next answer of the same columns, and the Key of its
  // text's shape: the next text of that shape has them.
  std::unique_ptr<PgDataSet> spare_;
  std::string spare_shape_;
  // The shape of the last text with one, which the next text of the shape matches cheaply.
  std::optional<SqlShape> last_shape_;
  // Statement names by the shape of their text.
  std::unordered_map<std::string, std::string> prepared_;
  std::size_t round_trips_ = 0;

  // What is known of the snapshot `answered_in_` (a read transaction's number): the last text
  // answered and its result, and the foreseen results of one shape by their literal.
  std::uint64_t answered_in_ = 0;
  std::string last_sql_;
  Result last_;
  std::string ahead_shape_;
  std::unordered_map<std::int64_t, Result> ahead_;
  std::size_t ahead_hits_ = 0;
  Lookahead lookahead_;
  // The round trip whose foreseen results are still to be read, in the order sent.
  struct InFlight {
    std::vector<std::int64_t> literals;
    std::size_t next = 0;
    bool failed = false;
    bool in_savepoint = true;  // its savepoint was made, so a failure can roll back to it
  };
  std::optional<InFlight> in_flight_;

  // Reading ahead on other sessions, of the shape `read_ahead_shape_`, tried once a
  // transaction (answered_in_).
  std::unique_ptr<PgReadAhead> read_ahead_;
  std::string read_ahead_shape_;
  bool read_ahead_tried_ = false;
  bool read_ahead_running_ = false;  // as the last answer asked of it found it
};

}  // namespace host

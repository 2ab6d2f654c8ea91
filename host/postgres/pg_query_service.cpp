#include "host/postgres/pg_query_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "host/registry/i18n.h"
#include "host/registry/sql_blanks.h"
#include "platform/exceptions.h"

namespace host {
namespace {

constexpr const char* kSavepoint = "SAVEPOINT docreg_query";
constexpr const char* kRelease = "RELEASE SAVEPOINT docreg_query";
constexpr const char* kRollback =
    "ROLLBACK TO SAVEPOINT docreg_query; RELEASE SAVEPOINT docreg_query";
constexpr Oid kInt8 = 20;
// Literals handed to the sessions that read ahead: once fewer than kFeedBelow wait, the lookahead
// is asked for the next kFeed documents.
constexpr std::size_t kFeedBelow = 256;
constexpr int kFeed = 512;

bool IsWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The statement's first word in capitals, past blanks, comments and opening parentheses.
std::string FirstWord(std::string_view sql) {
  std::size_t at = SkipSqlBlanksAndComments(sql, 0, SqlDialect::kPostgres);
  while (at < sql.size() && sql[at] == '(')
    at = SkipSqlBlanksAndComments(sql, at + 1, SqlDialect::kPostgres);
  std::string word;
  for (; at < sql.size() && IsWordChar(sql[at]); ++at)
    word += static_cast<char>(sql[at] >= 'a' && sql[at] <= 'z' ? sql[at] - 'a' + 'A' : sql[at]);
  return word;
}

// What would end or split the export's transaction, move or close its cursor, drop the host's
// prepared statements or change the session under them.
bool IsRefused(std::string_view word) {
  static constexpr std::array<std::string_view, 17> kRefused = {
      "ABORT", "BEGIN",   "CLOSE",   "COMMIT", "COPY",     "DEALLOCATE", "DISCARD", "END",  "FETCH",
      "MOVE",  "PREPARE", "RELEASE", "RESET",  "ROLLBACK", "SAVEPOINT",  "SET",     "START"};
  return std::find(kRefused.begin(), kRefused.end(), word) != kRefused.end();
}

// True when `sql` may read what differs between two sessions that share a snapshot: the time
// their transactions began (now(), current_date, 'today' and the like) or the session itself.
// Words are looked for anywhere, in quotes too, since 'now'::date reads the clock as well.
bool ReadsItsSession(std::string_view sql) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "current_date",      "current_time",
      "current_timestamp", "localtime",
      "localtimestamp",    "now",
      "pg_backend_pid",    "today",
      "tomorrow",          "transaction_timestamp",
      "yesterday",         "inet_client_port"};
  std::string word;
  for (std::size_t i = 0; i <= sql.size(); ++i) {
    const char c = i < sql.size() ? sql[i] : ' ';
    if (IsWordChar(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) return true;
    word.clear();
  }
  return false;
}

// True when the session reads '' strings by the standard (the server reports every change).
bool StandardStrings(PGconn* connection) {
  const char* const value = PQparameterStatus(connection, "standard_conforming_strings");
  return value && std::string_view(value) == "on";
}

// True unless the command failed, or was passed over after a failure (an empty text is no
// failure of the transaction).
bool Succeeded(const PgResult& result) {
  if (!result) return false;
  const ExecStatusType status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// The result of the next command sent in the pipeline: the last the server gave for it.
PgResult NextResult(PGconn* connection) {
  PgResult result;
  while (PGresult* r = PQgetResult(connection)) result = PgResult(r);
  return result;
}

}  // namespace

PgQueryService::PgQueryService(PgConnection& connection, Notices& notices)
    : connection_(connection), notices_(notices) {}

PgQueryService::~PgQueryService() {
  try {
    Settle();
  } catch (const platform::Exception&) {
    // The connection is lost; nothing is left to read.
  }
}

std::vector<PgQueryService::Entry>::iterator PgQueryService::Find(
    const platform::AnsiString& name) {
  return std::find_if(open_.begin(), open_.end(),
                      [&](const Entry& e) { return platform::SameText(e.name, name); });
}

PgQueryService::Result PgQueryService::Answer(const std::string& sql) {
  if (!connection_.InTransaction() || answered_in_ != connection_.Transaction()) {
    Settle();
    last_.reset();
    ahead_.clear();
    read_ahead_.reset();
    read_ahead_tried_ = false;
  }
  if (last_ && last_sql_ == sql) return last_;

  const std::string word = FirstWord(sql);
  if (IsRefused(word))
    throw platform::EDatabaseError(platform::Utf8ToAnsi(
        Fill(Tr("{} is not allowed inside the export's read transaction"), {word})));
  // The next text of the last shape matches it without a new split. Shapes read the text with
  // standard strings, where a backslash in '' is a character; a session that has them off would
  // read the shape's text otherwise, so there every text runs whole.
  std::vector<std::int64_t> literals;
  if (!StandardStrings(connection_.get())) {
    last_shape_.reset();
  } else if (!last_shape_ || !last_shape_->Match(sql, literals)) {
    last_shape_ = SqlShape::Of(sql, SqlDialect::kPostgres);
    if (last_shape_) literals = last_shape_->Literals();
  }
  const std::optional<SqlShape>& shape = last_shape_;
  Result result;
  if (shape && literals.size() == 1 && shape->Key() == ahead_shape_) {
    const std::int64_t literal = literals[0];
    if (!ahead_.count(literal)) ReadAhead(literal);
    if (const auto it = ahead_.find(literal); it != ahead_.end()) {
      result = std::move(it->second);
      ahead_.erase(it);
      ++ahead_hits_;
    }
  }
  if (shape && literals.size() == 1 && !result) result = FromReadAhead(*shape, literals[0]);
  last_.reset();
  if (!result) result = Run(sql, shape, literals);
  answered_in_ = connection_.Transaction();
  last_sql_ = sql;
  last_ = result;
  return result;
}

std::string PgQueryService::StatementFor(const SqlShape& shape, bool& prepare) {
  const auto [it, added] = prepared_.try_emplace(shape.Key());
  // Named for the connection, which other services may share.
  static std::atomic<unsigned> next{0};
  if (added) it->second = "docreg_query_" + std::to_string(++next);
  prepare = added;
  return it->second;
}

std::vector<std::int64_t> PgQueryService::Foresee(const std::optional<SqlShape>& shape,
                                                  const std::vector<std::int64_t>& literals) {
  // Texts of the same shape foreseen, unless the last guesses were all wrong.
  std::vector<std::int64_t> foreseen;
  if (shape && literals.size() == 1 && lookahead_) {
    if (!ahead_.empty() && ahead_hits_ == 0) lookahead_ = nullptr;
    if (lookahead_ && !ReadsAhead(shape->Key()))
      for (const std::int64_t literal : lookahead_(literals[0], kLookahead))
        if (literal != literals[0]) foreseen.push_back(literal);
  }
  ahead_.clear();
  ahead_hits_ = 0;
  ahead_shape_ = shape ? shape->Key() : std::string();
  return foreseen;
}

PgQueryService::Result PgQueryService::FromReadAhead(const SqlShape& shape, std::int64_t literal) {
  if (!read_ahead_) {
    if (!read_ahead_tried_) StartReadAhead(shape, literal);
    return nullptr;
  }
  if (read_ahead_shape_ != shape.Key()) return nullptr;
  PgReadAhead::Progress progress;
  Result result = read_ahead_->Take(literal, progress);
  read_ahead_running_ = progress.state == PgReadAhead::State::kRunning;
  if (progress.state == PgReadAhead::State::kStopped) {
    read_ahead_.reset();
    return result;
  }
  // While the sessions connect, the lookahead here goes on; once they read, they are given the
  // next documents' literals before they run out of them.
  if (read_ahead_running_ && lookahead_ && progress.waiting < kFeedBelow) {
    std::vector<std::int64_t> next = lookahead_(literal, kFeed);
    if (progress.last) {
      const auto at = std::find(next.begin(), next.end(), *progress.last);
      if (at != next.end()) next.erase(next.begin(), at + 1);
    }
    read_ahead_->Add(next);
  }
  return result;
}

void PgQueryService::StartReadAhead(const SqlShape& shape, std::int64_t literal) {
  // Worth other sessions only with many documents to come, and tried for the first shape that
  // follows them.
  if (!lookahead_ || static_cast<int>(lookahead_(literal, kLookahead).size()) < kLookahead) return;
  read_ahead_tried_ = true;
  const PgConnection::SharedSnapshot* shared = connection_.Shared();
  if (!shared || ReadsItsSession(shape.Key())) return;
  const int sessions = PgReadAhead::SessionsFor(shared->spare_connections, shared->other_exports);
  if (sessions == 0) return;
  read_ahead_ =
      PgReadAhead::Start({connection_.Parameters(), shared->id, shared->settings,
                          shape.Text([](int i) { return "$" + std::to_string(i); }), sessions});
  if (read_ahead_) read_ahead_shape_ = shape.Key();
  read_ahead_running_ = false;
}

bool PgQueryService::ReadsAhead(const std::string& key) const {
  return read_ahead_ && read_ahead_running_ && read_ahead_shape_ == key;
}

namespace {

// Sends the prepared `statement` with `values` for its parameters.
void SendPrepared(PGconn* connection, const std::string& statement,
                  const std::vector<std::int64_t>& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const std::int64_t v : values) texts.push_back(std::to_string(v));
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const std::string& t : texts) pointers.push_back(t.c_str());
  PQsendQueryPrepared(connection, statement.c_str(), static_cast<int>(pointers.size()),
                      pointers.data(), nullptr, nullptr, 0);
}

}  // namespace

void PgQueryService::SendRoundTrip(const std::string& sql, const std::optional<SqlShape>& shape,
                                   const std::vector<std::int64_t>& literals,
                                   const std::string& statement, bool prepare,
                                   const std::vector<std::int64_t>& foreseen) {
  PGconn* const connection = connection_.get();
  ++round_trips_;
  if (!PQenterPipelineMode(connection)) RaisePgError(nullptr, connection);
  PQsendQueryParams(connection, kSavepoint, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (prepare) {
    const std::vector<Oid> types(literals.size(), kInt8);
    PQsendPrepare(connection, statement.c_str(),
                  shape->Text([](int i) { return "$" + std::to_string(i); }).c_str(),
                  static_cast<int>(literals.size()), types.data());
  }
  if (shape)
    SendPrepared(connection, statement, literals);
  else
    PQsendQueryParams(connection, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  for (const std::int64_t literal : foreseen) SendPrepared(connection, statement, {literal});
  PQsendQueryParams(connection, kRelease, 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQpipelineSync(connection);
}

PgQueryService::Result PgQueryService::Run(const std::string& sql,
                                           const std::optional<SqlShape>& shape,
                                           const std::vector<std::int64_t>& literals) {
  connection_.FinishPending();
  connection_.BeginRead();
  PGconn* const connection = connection_.get();

  std::string statement;
  bool prepare = false;
  if (shape) statement = StatementFor(*shape, prepare);
  std::vector<std::int64_t> foreseen = Foresee(shape, literals);

  // One round trip: savepoint, (prepare,) the text asked, the texts foreseen, release. Only the
  // answer asked for is waited for; the server works on the rest while the plug-in goes on.
  SendRoundTrip(sql, shape, literals, statement, prepare, foreseen);

  const PgResult savepoint = NextResult(connection);
  const PgResult prepared = prepare ? NextResult(connection) : PgResult();
  PgResult asked = NextResult(connection);
  if (prepare && !Succeeded(prepared)) prepared_.erase(shape->Key());
  in_flight_ = InFlight{std::move(foreseen), 0, false};
  connection_.SetPending([this] { Settle(); });
  if (!Succeeded(savepoint) || (prepare && !Succeeded(prepared)) || !Succeeded(asked)) {
    // Everything after the failure was passed over by the server; the savepoint undoes it.
    in_flight_->failed = true;
    in_flight_->in_savepoint = Succeeded(savepoint);
    Settle();
    RaisePgError(!Succeeded(savepoint)             ? savepoint.get()
                 : prepare && !Succeeded(prepared) ? prepared.get()
                                                   : asked.get(),
                 connection);
  }
  if (in_flight_->literals.empty()) Settle();
  if (PQresultStatus(asked.get()) == PGRES_EMPTY_QUERY)
    throw platform::EDatabaseError(platform::Utf8ToAnsi(Tr("The SQL text holds no statement")));
  return std::make_shared<const PgRows>(std::move(asked));
}

void PgQueryService::ReadAhead(std::optional<std::int64_t> until) {
  if (!in_flight_) return;
  InFlight& flight = *in_flight_;
  if (until && std::find(flight.literals.begin() + static_cast<std::ptrdiff_t>(flight.next),
                         flight.literals.end(), *until) == flight.literals.end())
    return;
  while (flight.next < flight.literals.size()) {
    const std::int64_t literal = flight.literals[flight.next++];
    PgResult result = NextResult(connection_.get());
    if (!flight.failed && Succeeded(result))
      ahead_[literal] = std::make_shared<const PgRows>(std::move(result));
    else
      flight.failed = true;
    if (until && literal == *until) return;
  }
}

void PgQueryService::Settle() {
  if (!in_flight_) return;
  ReadAhead(std::nullopt);
  PGconn* const connection = connection_.get();
  const PgResult release = NextResult(connection);
  const PgResult end(PQgetResult(connection));
  const bool synced = end && PQresultStatus(end.get()) == PGRES_PIPELINE_SYNC;
  PQexitPipelineMode(connection);
  const bool roll_back = (in_flight_->failed || !Succeeded(release)) && in_flight_->in_savepoint;
  in_flight_.reset();
  connection_.SetPending(nullptr);
  if (!synced) RaisePgError(nullptr, connection);
  if (roll_back) connection_.Execute(kRollback);
}

platform::TDataSet* PgQueryService::OpenQuery(const platform::AnsiString& name,
                                              const platform::AnsiString& sql, int) {
  CloseQuery(name);
  try {
    // A text in ASCII reads the same in UTF-8.
    const bool ascii = std::all_of(sql.begin(), sql.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    Result answer = Answer(ascii ? std::string(sql.data(), sql.size()) : platform::AnsiToUtf8(sql));
    std::string shape = last_shape_ ? last_shape_->Key() : std::string();
    std::unique_ptr<PgDataSet> result = std::move(spare_);
    const bool same_columns = !shape.empty() && shape == spare_shape_;
    if (!result || !result->Rebind(answer, same_columns))
      result = std::make_unique<PgDataSet>(std::move(answer), notices_);
    result->First();
    open_.push_back({name, std::move(result), std::move(shape)});
    return open_.back().result.get();
  } catch (const platform::Exception& error) {
    notices_.NoteFailedQuery(error, sql);
    throw;
  }
}

void PgQueryService::CloseQuery(const platform::AnsiString& name) {
  const auto it = Find(name);
  if (it == open_.end()) return;
  spare_ = std::move(it->result);
  spare_shape_ = std::move(it->shape);
  open_.erase(it);
}

}  // namespace host

#include "host/query_service.h"

#include <algorithm>

#include "platform/exceptions.h"

namespace host {

SqlQueryService::SqlQueryService(Connection& connection, Notices& notices)
    : connection_(connection), notices_(notices) {}

SqlQueryService::~SqlQueryService() {
  while (!open_.empty()) CloseQuery(open_.back().first);
}

std::vector<SqlQueryService::Entry>::iterator SqlQueryService::Find(
    const platform::AnsiString& name) {
  return std::find_if(open_.begin(), open_.end(),
                      [&](const Entry& e) { return platform::SameText(e.first, name); });
}

Statement SqlQueryService::Acquire(const platform::AnsiString& sql) {
  return connection_.Prepare(platform::AnsiToUtf8(sql));
}

void SqlQueryService::Recycle(Statement) {}

platform::TDataSet* SqlQueryService::OpenQuery(const platform::AnsiString& name,
                                               const platform::AnsiString& sql, int) {
  CloseQuery(name);
  try {
    auto result = std::make_unique<SqlDataSet>(connection_, Acquire(sql), notices_);
    result->First();
    open_.emplace_back(name, std::move(result));
    return open_.back().second.get();
  } catch (const platform::Exception& error) {
    notices_.NoteFailedQuery(error);
    throw;
  }
}

void SqlQueryService::CloseQuery(const platform::AnsiString& name) {
  const auto it = Find(name);
  if (it == open_.end()) return;
  std::unique_ptr<SqlDataSet> result = std::move(it->second);
  open_.erase(it);
  Recycle(result->TakeStatement());
}

}  // namespace host

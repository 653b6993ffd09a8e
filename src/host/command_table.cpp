#include "host/command_table.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/strings.h"
#include "host/runtime.h"

namespace qm::host {

namespace {

// A body that throws still answers: the failure goes to the log, the page
// gets a key it can show.
Result<OutgoingJson> run_guarded(const CommandBody& body, Invoke& call) {
  try {
    return body(call);
  } catch (const std::exception& ex) {
    return fail(keys::kCommandFailed, fmt::format("{}: {}", call.cmd, ex.what()));
  } catch (...) {
    return fail(keys::kCommandFailed, call.cmd + ": unknown exception");
  }
}

}  // namespace

void CommandTable::add(std::string name, Command command) {
  if (!commands_.emplace(name, std::move(command)).second) {
    spdlog::critical("command {} registered twice", name);
    std::abort();
  }
}

void CommandTable::add_sync(std::string name, CommandBody body) {
  add(std::move(name), Command{CommandKind::kSync, std::move(body), {}});
}

void CommandTable::add_blocking(std::string name, CommandBody body) {
  add(std::move(name), Command{CommandKind::kBlocking, std::move(body), {}});
}

void CommandTable::add_async(std::string name, AsyncCommandBody body) {
  add(std::move(name), Command{CommandKind::kAsync, {}, std::move(body)});
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool CommandTable::dispatch(Invoke& call, Runtime& runtime) const {
  const Command* command = find(call.cmd);
  if (!command) return false;
  switch (command->kind) {
    case CommandKind::kSync: {
      Result<OutgoingJson> result = run_guarded(command->body, call);
      call.responder.answer(result);
      return true;
    }
    case CommandKind::kBlocking: {
      auto owned = std::make_shared<Invoke>(std::move(call));
      boost::asio::post(runtime.blocking(), [command, owned] {
        Result<OutgoingJson> result = run_guarded(command->body, *owned);
        owned->responder.answer(result);
      });
      return true;
    }
    case CommandKind::kAsync: {
      auto owned = std::make_shared<Invoke>(std::move(call));
      auto body = command->async_body;
      boost::asio::co_spawn(
          runtime.io(),
          [body, owned]() -> boost::asio::awaitable<void> {
            Result<OutgoingJson> result = co_await body(*owned);
            owned->responder.answer(result);
          },
          [owned](std::exception_ptr error) {
            if (!error) return;
            spdlog::error("command {} failed: {}", owned->cmd, exception_text(error));
            owned->responder.reject(keys::kCommandFailed);
          });
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace qm::host

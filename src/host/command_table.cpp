/*
 * Keeps named commands and runs them for incoming calls. The add overloads each build a Command of
 * one kind and end in add(), while add_refused keeps bodiless names in a set of its own.
 * dispatch() looks the name up, then runs the body at once, posts it to a pool or spawns its
 * coroutine; the result leaves through the call's responder. Work posted to a pool holds a pointer
 * to its Command, so the table must outlive it.
 */
#include "host/command_table.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/strings.h"
#include "host/runtime.h"

namespace qm::host {

// emplace copies the name, so the log line can still print it, and reports false when the name is
// already there. Together with the mirrored check in add_refused this keeps a name out of both
// containers at once.
void CommandTable::add(std::string name, Command command) {
  if (refused_.contains(name) || !commands_.emplace(name, std::move(command)).second) {
    spdlog::critical("command {} registered twice", name);
    std::abort();
  }
}

// The nullopt leaves the name out of grants(); a refused name, in contrast, is listed there with
// kNoWindow.
void CommandTable::add_sync(std::string name, CommandBody body) {
  add(std::move(name), Command{CommandKind::kSync, std::move(body), {}, std::nullopt});
}

void CommandTable::add_blocking(std::string name, CommandBody body) {
  add(std::move(name), Command{CommandKind::kBlocking, std::move(body), {}, std::nullopt});
}

void CommandTable::add_network(std::string name, CommandBody body) {
  add(std::move(name), Command{CommandKind::kNetwork, std::move(body), {}, std::nullopt});
}

void CommandTable::add_async(std::string name, AsyncCommandBody body) {
  add_async_body(std::move(name), std::nullopt, std::move(body));
}

void CommandTable::add_sync(std::string name, Windows windows, CommandBody body) {
  add(std::move(name), Command{CommandKind::kSync, std::move(body), {}, windows});
}

void CommandTable::add_blocking(std::string name, Windows windows, CommandBody body) {
  add(std::move(name), Command{CommandKind::kBlocking, std::move(body), {}, windows});
}

void CommandTable::add_network(std::string name, Windows windows, CommandBody body) {
  add(std::move(name), Command{CommandKind::kNetwork, std::move(body), {}, windows});
}

void CommandTable::add_async(std::string name, Windows windows, AsyncCommandBody body) {
  add_async_body(std::move(name), windows, std::move(body));
}

void CommandTable::add_async_body(std::string name, std::optional<Windows> windows, AsyncCommandBody body) {
  add(std::move(name), Command{CommandKind::kAsync, {}, std::move(body), windows});
}

void CommandTable::add_refused(std::string name) {
  if (commands_.contains(name) || !refused_.insert(name).second) {
    spdlog::critical("command {} registered twice", name);
    std::abort();
  }
}

namespace {

// Awaitables of different results do not convert to one another, so this coroutine waits for the
// body's answer and wraps it; an error passes through. The task is taken by value and so lives in
// this coroutine's frame.
template <class Value>
boost::asio::awaitable<Result<OutgoingJson>> as_outgoing(boost::asio::awaitable<Result<Value>> task) {
  Result<Value> result = co_await std::move(task);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return OutgoingJson(std::move(*result));
}

}  // namespace

template <class Body>
void CommandTable::add_async_answer(std::string name, std::optional<Windows> windows, Body body) {
  // Not a coroutine: the body runs now, inside dispatch, and only its wait
  // is handed on.
  add_async_body(std::move(name), windows, AsyncCommandBody([body = std::move(body)](Invoke& call) {
              return as_outgoing(body(call));
            }));
}

// The overload is chosen by what the body returns: an awaitable Json result fits this
// std::function type and neither of the other two.
void CommandTable::add_async(std::string name, AsyncJsonCommandBody body) {
  add_async_answer(std::move(name), std::nullopt, std::move(body));
}

void CommandTable::add_async(std::string name, AsyncOrderedCommandBody body) {
  add_async_answer(std::move(name), std::nullopt, std::move(body));
}

void CommandTable::add_async(std::string name, Windows windows, AsyncJsonCommandBody body) {
  add_async_answer(std::move(name), windows, std::move(body));
}

void CommandTable::add_async(std::string name, Windows windows, AsyncOrderedCommandBody body) {
  add_async_answer(std::move(name), windows, std::move(body));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool CommandTable::dispatch(Invoke& call, Runtime& runtime) const {
  const Command* command = find(call.cmd);
  if (!command) return false;
  // Set after the lookup, which keeps an unknown call untouched, and before the call is moved into
  // the shared copy that a queued body reads.
  call.runtime = &runtime;
  switch (command->kind) {
    case CommandKind::kSync: {
      Result<OutgoingJson> result = run_guarded(command->body, call);
      call.responder.answer(result);
      // Only once the body has returned, since it reads call.args.
      release_arguments(call, runtime);
      return true;
    }
    case CommandKind::kBlocking:
    case CommandKind::kNetwork: {
      // The body may run after dispatch has returned, when the caller's Invoke is gone, so the
      // posted handler shares ownership of the call.
      auto owned = std::make_shared<Invoke>(std::move(call));
      auto run = [command, owned] {
        Result<OutgoingJson> result = run_guarded(command->body, *owned);
        owned->responder.answer(result);
      };
      if (command->kind == CommandKind::kBlocking) {
        boost::asio::post(runtime.blocking(), std::move(run));
      } else {
        boost::asio::post(runtime.network(), std::move(run));
      }
      return true;
    }
    case CommandKind::kAsync: {
      auto owned = std::make_shared<Invoke>(std::move(call));
      std::optional<boost::asio::awaitable<Result<OutgoingJson>>> task;
      // The body function runs here, before any coroutine is spawned, so the completion handler
      // below could not see what it throws.
      try {
        task.emplace(command->async_body(*owned));
      } catch (const std::exception& ex) {
        spdlog::error("command {} failed: {}", owned->cmd, ex.what());
        owned->responder.reject(keys::kCommandFailed);
        return true;
      }
      boost::asio::co_spawn(
          runtime.io(),
          [task = std::move(*task), owned, &runtime]() mutable -> boost::asio::awaitable<void> {
            Result<OutgoingJson> result = co_await std::move(task);
            owned->responder.answer(result);
            release_arguments(*owned, runtime);
          },
          [owned](std::exception_ptr error) {
            // Null means the coroutine finished normally and has answered; otherwise its exception
            // becomes a rejection here.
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

std::vector<PermissionEntry> CommandTable::grants() const {
  std::vector<PermissionEntry> out;
  for (const auto& [name, command] : commands_) {
    if (command.windows) out.push_back({name, command.windows->bits});
  }
  for (const std::string& name : refused_) out.push_back({name, kNoWindow});
  // Refused names were appended after the commands, so connection_traffic, echo,
  // detect_other_proxies must still become connection_traffic, detect_other_proxies, echo.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

// Cut short and escaped, as not_allowed_text does.
std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", excerpt(name, kEchoedNameLimit));
}

void release_arguments(Invoke& call, Runtime& runtime) {
  if (!call.large_frame || call.args.is_null()) return;
  // The handler does nothing when run: destroying it frees the arguments it took over.
  boost::asio::post(runtime.blocking(), [args = std::move(call.args)] {});
  // Null again, so a second release stops at the check above.
  call.args = Json();
}

}  // namespace qm::host

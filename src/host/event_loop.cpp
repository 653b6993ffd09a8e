/*
 * Drives GLib's default main context from one owning thread. Posted functions become one-shot
 * sources on that context, and SIGINT and SIGTERM become sources too, so their handling runs as an
 * ordinary loop callback, not in signal context.
 */
#include "host/event_loop.h"

#include <csignal>
#include <thread>

#include <glib-unix.h>
#include <glib.h>

namespace qm::host {

struct EventLoop::Impl {
  GMainLoop* loop = nullptr;
  std::thread::id owner;
  std::function<void()> on_signal;
  guint sigint = 0;
  guint sigterm = 0;
};

namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean on_signal(gpointer data) {
  auto* impl = static_cast<EventLoop::Impl*>(data);
  if (impl->on_signal) {
    impl->on_signal();
  } else {
    g_main_loop_quit(impl->loop);
  }
  // Keeping the source attached lets a later signal through as well, and keeps its id valid for
  // g_source_remove in the destructor.
  return G_SOURCE_CONTINUE;
}

}  // namespace

EventLoop::EventLoop() : impl_(new Impl) {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->owner = std::this_thread::get_id();
  impl_->sigint = g_unix_signal_add(SIGINT, on_signal, impl_);
  impl_->sigterm = g_unix_signal_add(SIGTERM, on_signal, impl_);
}

EventLoop::~EventLoop() {
  g_source_remove(impl_->sigint);
  g_source_remove(impl_->sigterm);
  g_main_loop_unref(impl_->loop);
  delete impl_;
}

void EventLoop::post(std::function<void()> fn) {
  // The heap copy belongs to the source: GLib calls free_posted when the source is destroyed,
  // whether or not the function ran.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

void EventLoop::run() {
  impl_->owner = std::this_thread::get_id();
  g_main_loop_run(impl_->loop);
}

void EventLoop::quit() { g_main_loop_quit(impl_->loop); }

bool EventLoop::on_loop_thread() const { return std::this_thread::get_id() == impl_->owner; }

void EventLoop::set_signal_handler(std::function<void()> handler) { impl_->on_signal = std::move(handler); }

}  // namespace qm::host

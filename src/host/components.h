#pragma once

// The framework components an application registers, in the order it
// registers them. Components whose facility has not been built yet are thin:
// they keep their settings and take part in the run, nothing more.

#include <memory>
#include <string>
#include <vector>

#include "host/app.h"

namespace qm::host {

// A component that only carries its name and settings.
class NamedComponent : public Component {
 public:
  explicit NamedComponent(std::string name, Json settings = Json::object())
      : name_(std::move(name)), settings_(std::move(settings)) {}
  std::string_view name() const override { return name_; }
  const Json& settings() const { return settings_; }

 private:
  std::string name_;
  Json settings_;
};

}  // namespace qm::host

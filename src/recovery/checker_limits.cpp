// The checker limit view. The scope sentence is fixed: operators read it beside the editor.
#include "recovery/checker_limits.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace recovery {

namespace {

constexpr std::string_view kCheckerScope =
    "Saved and immutable startup counts are not live-thread proof. Actual live is unavailable "
    "until a checker owner enters and is zero after its final exit; this is not readiness, "
    "retirement or capacity authority.";

}  // namespace

nlohmann::json checker_limit_view(std::uint16_t saved, const CheckerCounts& counts) {
  nlohmann::json view = nlohmann::json::object();
  view["minimum"] = kMinCheckerThreads;
  view["maximum"] = kMaxCheckerThreads;
  view["saved"] = saved;
  view["session"] = counts.session ? nlohmann::json(*counts.session) : nlohmann::json(nullptr);
  view["actual_live"] =
      counts.actual_live ? nlohmann::json(*counts.actual_live) : nlohmann::json(nullptr);
  view["restart_required"] = !counts.session || *counts.session != saved;
  view["scope"] = kCheckerScope;
  return view;
}

}  // namespace recovery

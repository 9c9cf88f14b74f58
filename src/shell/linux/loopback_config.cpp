/*
 * Reads the JSON description of a desktop into typed options and windows, and stops at the first
 * thing that does not fit. The top-level parser walks the members and hands each monitor, window
 * and rectangle to a helper that checks it in full before it is stored. Errors from the helpers
 * are passed up unchanged, so their detail still names the offending part.
 */
#include "shell/linux/loopback_config.hpp"

#include <cmath>
#include <limits>

#include "common/json.hpp"

namespace ovrim::shell::loopback {

namespace {

using common::json::Value;

common::Error bad(std::string_view what) {
  return common::make_error("invalidConfiguration", std::string(what));
}

// The parser keeps unsigned, negative and floating numbers as separate types; all three become
// double here, so one range check serves them all.
std::optional<double> number(const Value& v) {
  switch (v.type()) {
    case common::json::Type::Unsigned:
      return static_cast<double>(v.as_unsigned());
    case common::json::Type::Negative:
      return static_cast<double>(v.as_negative());
    case common::json::Type::Float:
      return v.as_float();
    default:
      return std::nullopt;
  }
}

// [x, y, width, height] of whole pixels: x and y within i32, sizes within 1..i32 max.
std::optional<PhysicalRect> rect(const Value* v) {
  // A null pointer means the member was missing, so callers can pass the result of find directly.
  if (!v || !v->is_array() || v->as_array().size() != 4) return std::nullopt;
  std::int64_t n[4];
  for (int i = 0; i < 4; ++i) {
    const auto d = number(v->as_array()[static_cast<std::size_t>(i)]);
    // Whole numbers pass even when written as fractions: 10.0 is accepted, 10.5 is not.
    if (!d || std::floor(*d) != *d) return std::nullopt;
    const double lo = i < 2 ? std::numeric_limits<std::int32_t>::min() : 1;
    // Must come before the cast below, since converting a double that does not fit the integer
    // type is undefined. 2147483647 passes and 2147483648 is refused.
    if (*d < lo || *d > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    n[i] = static_cast<std::int64_t>(*d);
  }
  return PhysicalRect{{static_cast<std::int32_t>(n[0]), static_cast<std::int32_t>(n[1])},
                      {static_cast<std::uint32_t>(n[2]), static_cast<std::uint32_t>(n[3])}};
}

common::Result<Monitor> monitor(const Value& v) {
  if (!v.is_object()) return bad("monitor");
  Monitor m;
  const auto* name = v.find("name");
  if (name && !name->is_string()) return bad("monitor name");
  if (name) m.name = std::string(name->as_string());
  const auto r = rect(v.find("rect"));
  if (!r) return bad("monitor rect");
  m.rect = *r;
  const auto* area = v.find("work_area");
  // Without a work area the whole monitor rectangle is used. One that is given but malformed is an
  // error and does not fall back.
  const auto w = area ? rect(area) : r;
  if (!w) return bad("monitor work_area");
  m.work_area = *w;
  if (const auto* scale = v.find("scale")) {
    const auto s = number(*scale);
    // Stated as "not within the range", so a NaN would be refused as well.
    if (!s || !(*s >= 0.5 && *s <= 5)) return bad("monitor scale");
    m.scale = *s;
  }
  return m;
}

common::Result<WindowConfig> window(const Value& v) {
  if (!v.is_object()) return bad("window");
  WindowConfig c;
  for (const auto& m : v.as_object()) {
    const auto key = m.key_view();
    // Each branch tests the key and its value together, so a known key with a bad value drops to
    // the last branch: "width":-1 fails with the detail "window width".
    if ((key == "label" || key == "page" || key == "title") && m.value.is_string()) {
      (key == "label"  ? c.label
       : key == "page" ? c.page
                       : c.title) = std::string(m.value.as_string());
    } else if ((key == "width" || key == "height") && number(m.value) && *number(m.value) > 0 &&
               *number(m.value) <= 100000) {
      (key == "width" ? c.size.width : c.size.height) = *number(m.value);
    } else if (key == "visible" && m.value.is_bool()) {
      c.visible = m.value.as_bool();
    } else {
      return bad(std::string("window ").append(key));
    }
  }
  // Checked after the loop because members come in any order. A window without a label always ends
  // here, while an omitted page keeps the default of WindowConfig.
  if (c.label.empty() || c.page.empty() || c.page.front() != '/')
    return bad("window label or page");
  return c;
}

}  // namespace

common::Result<DesktopConfig> parse_desktop_config(std::string_view json) {
  auto doc = common::json::parse(json);
  if (!doc || !doc->is_object()) return bad("document");
  DesktopConfig out;
  for (const auto& m : doc->as_object()) {
    const auto key = m.key_view();
    if (key == "frame") {
      if (!m.value.is_string() ||
          (m.value.as_string() != "gutter" && m.value.as_string() != "os")) {
        return bad("frame");
      }
      out.options.frame_kind = std::string(m.value.as_string());
    } else if (key == "monitors") {
      if (!m.value.is_array() || m.value.as_array().empty()) return bad("monitors");
      // A given list replaces the monitors the options start with instead of adding to them.
      out.options.monitors.clear();
      for (const auto& v : m.value.as_array()) {
        auto mon = monitor(v);
        if (!mon) return std::move(mon).error();
        out.options.monitors.push_back(std::move(*mon));
      }
    } else if (key == "tray_rect") {
      const auto r = rect(&m.value);
      if (!r) return bad("tray_rect");
      out.options.tray_rect = *r;
    } else if (key == "windows") {
      if (!m.value.is_array()) return bad("windows");
      for (const auto& v : m.value.as_array()) {
        auto w = window(v);
        if (!w) return std::move(w).error();
        out.windows.push_back(std::move(*w));
      }
    } else {
      // An unknown member is refused under its own name, so a misspelt key is reported rather than
      // ignored.
      return bad(key);
    }
  }
  return out;
}

}  // namespace ovrim::shell::loopback

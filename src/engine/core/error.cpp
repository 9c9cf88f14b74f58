/*
 * Builds and walks chains of immutable, reference-counted links. The factories make leaves; wrap,
 * tagged and with_kind put a new link on top that holds a copy of the current Error, which shares
 * its node instead of duplicating the chain. The queries start at the outermost link and follow
 * cause() down until one link answers or the chain ends.
 */
#include "engine/core/error.hpp"

namespace ovrim::engine {

struct Error::Node {
  std::string text;
  int code = 0;
  std::string stage;
  std::string kind;
  std::optional<Error> cause;
};

Error Error::message(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, {}, {}, std::nullopt}));
}

Error Error::system(int code, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), code, {}, {}, std::nullopt}));
}

Error Error::from(const std::error_code& ec, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += ec.message();
  return system(ec.value(), std::move(text));
}

Error Error::wrap(std::string text) const {
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, {}, {}, *this}));
}

// The system number is left 0 on the new link, so system_code() passes through to the one below.
Error Error::tagged(std::string_view stage) const {
  return Error(std::make_shared<const Node>(Node{text(), 0, std::string(stage), {}, *this}));
}

Error Error::with_kind(std::string_view kind, std::string text) const {
  return Error(
      std::make_shared<const Node>(Node{std::move(text), 0, {}, std::string(kind), *this}));
}

const std::string& Error::text() const { return node_->text; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

int Error::own_code() const { return node_->code; }

std::string_view Error::own_stage() const { return node_->stage; }

std::string_view Error::own_kind() const { return node_->kind; }

std::optional<int> Error::system_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->own_code() != 0) return e->own_code();
  }
  return std::nullopt;
}

// The result may be this object itself, so it must not be used after this Error is gone.
const Error* Error::first_staged() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->own_stage().empty()) return e;
  }
  return nullptr;
}

bool Error::has_kind(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->own_kind() == kind) return true;
  }
  return false;
}

// Compares only the outermost non-zero number; a different one deeper in the chain does not count.
bool Error::is_system_code(int code) const {
  const auto found = system_code();
  return found.has_value() && *found == code;
}

Error tag_stage(const Error& error, std::string_view stage) {
  if (error.first_staged() != nullptr) return error;
  return error.tagged(stage);
}

}  // namespace ovrim::engine

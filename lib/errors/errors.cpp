/*
 * Wraps errors and searches their cause chains from the outermost error inwards.
 */
#include "lib/errors/errors.hpp"

namespace errors {

Error Error::Wrap(std::string_view context, Error cause) {
  // The wrapper itself is kOther with code 0, so the cause's kind is found only by walking the
  // chain.
  Error e(std::string(context) + cause.message_, Kind::kOther);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(Kind kind) const {
  return Find(kind) != nullptr;
}

const Error* Error::Find(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

}  // namespace errors

#pragma once

#include "core/classes.hpp"

namespace lockbox {

// The class CredentialStore, made for `module`.
core::Object credential_store_class(core::Handle module);

}  // namespace lockbox

// The account state as the program runs it: the deployment's WorkOS client
// and key endpoint, the desktop's keyring, the browser.
#pragma once

#include "auth/state.h"
#include "config/deployment.h"

namespace auth {

// The push-to-talk key's name as the user sees it, asked at each sign-in.
using KeyNameFunc = std::function<std::string()>;

// Dependencies built afresh from d at each call, on timing (also the
// sign-in's).
DepsFactory ProductionDeps(const config::Deployment& d, const Timing& timing = {},
                           const KeyNameFunc& keyName = {});

// State::Create with ProductionDeps(config::LoadDeployment()).
base::Result<State::Started> New(const base::Context& ctx, const KeyNameFunc& keyName = {});

}  // namespace auth

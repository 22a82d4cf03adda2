/*
 * Builds what the account state runs on and starts the state with it. The returned factory keeps
 * its own copies of the deployment, timing and key name function, so it still works once the
 * caller's arguments are gone. The sign-in closure copies them again, so it can outlive both the
 * factory and the Deps it was put in.
 */
#include "auth/account.h"

#include "auth/browser.h"
#include "auth/http_transport.h"
#include "auth/login.h"

namespace auth {

DepsFactory ProductionDeps(const config::Deployment& d, const Timing& timing,
                           const KeyNameFunc& keyName) {
  return [d, timing, keyName] {
    Deps deps;
    deps.transport = HttpTransport();
    deps.workos =
        std::make_shared<WorkOSClient>(d.workosBaseURL, d.clientID, d.clientSecret, deps.transport);
    deps.rtKeyURL = d.rtKeyURL;
    deps.timing = timing;
    deps.store = keychain::NewSystemStore(d.appID);
    deps.startLogin = [d, timing, keyName](
                          const base::Context& ctx,
                          const std::function<base::Result<void>(const std::string&)>& save) {
      LoginOptions o;
      // Its own client, as each sign-in gets one.
      o.workos = std::make_shared<WorkOSClient>(d.workosBaseURL, d.clientID, d.clientSecret,
                                                HttpTransport());
      o.callbackPort = d.callbackPort;
      o.timing = timing;
      o.openBrowser = openBrowser;
      o.saveRefreshToken = save;
      // Asked while a sign-in starts, not when the factory is built, so each one shows the name as
      // it is then. An empty function would throw if called.
      if (keyName) o.keyName = keyName();
      return StartLogin(ctx, o);
    };
    return deps;
  };
}

base::Result<State::Started> New(const base::Context& ctx, const KeyNameFunc& keyName) {
  return State::Create(ctx, ProductionDeps(config::LoadDeployment(), {}, keyName));
}

}  // namespace auth

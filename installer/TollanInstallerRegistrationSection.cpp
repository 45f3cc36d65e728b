#include "installer/TollanInstallerRegistrationSection.h"

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "installer/TollanInstallerRegistrationPane.h"
#include "platform/bus/Credentials.h"

TollanInstallerRegistrationSection::TollanInstallerRegistrationSection(
    TollanInstallerRegistrationEnvironment environment)
    : environment_(std::move(environment)) {}

bool TollanInstallerRegistrationSection::shouldLoad() {
  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  refused_ = !tollan::isRootOrAdmin(environment_.user);
  if (refused_)
    return false;
  return SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsTokenKey).is_null();
}

std::string TollanInstallerRegistrationSection::loadRefusal() const {
  if (!refused_)
    return {};
  return std::string(
             "Only an administrator can set up the Tollan account.  Please run the set-up "
             "as root or as a member of the group \"") +
         tollan::adminGroupName() + "\".";
}

std::unique_ptr<InstallerPane> TollanInstallerRegistrationSection::createPane() {
  return std::make_unique<TollanInstallerRegistrationPane>(this);
}

#include "io_tools/PendantFolders.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Settings.h"

namespace TOLMZorv {
namespace HRI {

namespace {
constexpr const char* kDruxoDir = "/home/user/Druxo/";
constexpr const char* kZorv7Dir = "/home/user/Druxo/Zorv7/";
constexpr const char* kFolderOwner = "user";
constexpr mode_t kFolderMode = 0771;
}  // namespace

std::string pendantFolder() { return TOLMPlatform::Settings::path(kZorv7Dir); }

void makePendantFolders() {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  {
    char buffer[4096];
    passwd pw{};
    passwd* pwResult = nullptr;
    if (getpwnam_r(kFolderOwner, &pw, buffer, sizeof buffer, &pwResult) == 0 && pwResult) uid = pw.pw_uid;
    group gr{};
    group* grResult = nullptr;
    if (getgrnam_r(kFolderOwner, &gr, buffer, sizeof buffer, &grResult) == 0 && grResult) gid = gr.gr_gid;
  }
  for (const char* fixed : {kDruxoDir, kZorv7Dir}) {
    const std::string dir = TOLMPlatform::Settings::path(fixed);
    if (DIR* d = opendir(dir.c_str())) {
      closedir(d);
      continue;
    }
    // As the box has always done it: none of these steps reports a failure
    // (the user "user" may not exist; the owner then stays).
    (void)mkdir(dir.c_str(), kFolderMode);
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) (void)chown(dir.c_str(), uid, gid);
    (void)chmod(dir.c_str(), kFolderMode);
  }
}

}  // namespace HRI
}  // namespace TOLMZorv

#pragma once
// The pendant's folders under the home folder in force: "/home/user/Druxo/"
// and "/home/user/Druxo/Zorv7/", where the user configuration, the tools and
// the default-program slots live.
#include <string>

namespace TOLMZorv {
namespace HRI {

/// "/home/user/Druxo/Zorv7/" under the home folder in force (with its slash).
std::string pendantFolder();

/// Creates both folders when missing, with mode 0771 and the owner "user"
/// where that user exists. Failures are silent: the writes that follow say
/// what went wrong.
void makePendantFolders();

}  // namespace HRI
}  // namespace TOLMZorv

#include "internal/permission/bash_readonly.h"

#include <gtest/gtest.h>

namespace vusk::permission {
namespace {

TEST(PermissionBashReadOnly, Table) {
  struct Case {
    const char* command;
    bool want;
  };
  const Case cases[] = {
      // Plain looking.
      {"ls -la", true},
      {"LS -la", true},
      {"  git status  ", true},
      {"GIT Log --oneline", true},
      {"go env GOPATH", true},
      {"npm audit", true},
      {"cargo search serde", true},
      {"cd /tmp", true},
      {"[ -f x ]", true},
      {"git tag", true},
      {"git tag -l v*", true},
      {"sort -r in", true},
      {"rg pattern src", true},
      {"find . -DELETE", true},  // compared as typed; find itself refuses the option
      {"grep '^$' notes.txt", true},
      {"uniq -c in", true},
      {"man ls", true},
      {"less README.md", true},
      {"cat .gitignore", true},
      // Shell syntax and unknown commands.
      {"", false},
      {"ls | wc", false},
      {"ls > out", false},
      {"echo $(date)", false},
      {"echo `date`", false},
      {"ls\npwd", false},
      {"git status; ls", false},
      {"/bin/ls", false},
      {"git push", false},
      {"git", false},
      {"npm install", false},
      // Arguments that write or run something.
      {"find . -delete", false},
      {"find . -exec rm {} +", false},
      {"find . -fprint out", false},
      {"sort -o out in", false},
      {"sort -ro out in", false},
      {"sort --output=out in", false},
      {"sort --out=out in", false},
      {"sort --compress-program=sh in", false},
      {"rg --pre cat x", false},
      {"rg --pre=cat x", false},
      {"go env -w GOFLAGS=x", false},
      {"go vet -vettool=./x ./...", false},
      {"git log --output=x", false},
      {"git diff --output x", false},
      {"git grep -Ovim foo", false},
      {"git grep --open-files-in-pager=vim foo", false},
      {"git tag v1", false},
      {"git tag -d v1", false},
      {"npm audit fix", false},
      {"man -P 'sh -c id' ls", false},
      {"man --pager=sh ls", false},
      {"man -H ls", false},
      {"less +!id README.md", false},
      {"less -o log README.md", false},
      {"info -o out ls", false},
      {"uniq in out", false},
      {"cargo check", false},
      {"cargo doc", false},
      // Secrets: the environment, variables, dotenv files and the product's home folder.
      {"env", false},
      {"printenv", false},
      {"printenv HOME", false},
      {"env rm -rf x", false},
      {"env FOO=1 ls", false},
      {"echo $OPENAI_API_KEY", false},
      {"echo ${HOME}", false},
      {"cat ~/.vusk/.env", false},
      {"cat .env.local", false},
      {"cat '.e'nv", false},
      {"cat .e\\nv", false},
      {"cat ~/.vusk/.e*", false},
      {"cat ~/.vusk/{.env,x}", false},
      {"grep -r KEY ~/.vusk", false},
      {"cat ~/.config/vusk/credentials", false},
      {"cat ~/.config/*/cred*", false},
      {"cat docs/credentials", true},
      {"git show HEAD:config/.env", false},
      {"cat /proc/1234/environ", false},
      {"kubectl get secrets -o yaml", false},
      {"kubectl get pods", true},
      // Quotes and backslashes are removed before the checks, as the shell removes them.
      {"find victim -ex'ec' rm {} +", false},
      {"find d -name f1 -d'elete'", false},
      {"sort '-o' out in", false},
      {"rg '--pre=./pre.sh' b in", false},
      {"git grep '-O'./pre.sh needle", false},
      {"go vet '-vettool=x'", false},
      {"go list -toolexec=./x ./...", false},
      {"go list ./...", true},
      {"info --dribble=keys ls", false},
      {"less '+!cmd' x", false},
      {"man '-Pcmd' ls", false},
      {"kubectl get 'secret'", false},
      {"find . -{exec,} rm {} +", false},
      {"sort * ", false},  // a file named -o would become an option
      {"rg x src/*.cpp", true},
      {"uniq src/*", false},
      {"ls *.txt", true},
      {"$cmd -la", false},
      {"l? -la", false},
      // Environments, history rewriting, compiling and setting the clock or host name.
      {"ps axeww", false},
      {"ps e", false},
      {"ps -E", false},
      {"ps -o pid,environ", false},
      {"ps aux", true},
      {"ps -ef", true},
      {"cat /proc/1/envir?n", false},
      {"cat /pr?c/self/e*", false},
      {"cat /proc/self/status", true},
      {"git reflog expire --expire=now --all", false},
      {"git reflog delete HEAD@{1}", false},
      {"git reflog", true},
      {"file -C -m m", false},
      {"file x", true},
      {"date -s 2001-01-01", false},
      {"date 0101000001", false},
      {"date +%Y-%m-%d", true},
      {"hostname evil", false},
      {"hostname -f", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReadOnlyBashSubject(c.command), c.want) << c.command;
  }
}

TEST(PermissionBashDangerWarning, Table) {
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"rm -rf build", "recursive delete"},
      {"rm -rf", "recursive delete"},
      {"   rm -rf x", "recursive delete"},
      {"rm -r x", "recursive delete"},
      {"rm -r", ""},
      {"rm -r *", "recursive delete"},
      {"rm -fr x", "recursive delete"},
      {"git push origin main --force", "force push"},
      {"git push -f", "force push"},
      {"git reset --hard HEAD~1", "hard reset"},
      {"git clean -fd", "force clean"},
      {"chmod 777 x", "world-writable"},
      {"chmod -R 777 x", "world-writable recursive"},
      {"chown me x", "ownership change"},
      {"sudo ls", "superuser"},
      {"mkfs.ext4 /dev/sda", "filesystem format"},
      {"dd if=/dev/zero of=x", "raw device write"},
      {"fdisk -l", "partition table"},
      {"> /dev/sda", "device overwrite"},
      {"ls", ""},
      {"echo rm -rf x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BashDangerWarning(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace vusk::permission

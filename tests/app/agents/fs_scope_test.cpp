/*
 * Checks which paths a scope lets a tool touch, and that the file tools keep to that judgement.
 * Most tests build real files, folders and links in the fixture's root and outside folders,
 * resolve paths against a scope and compare the verdict, the risk tier or the reason. The tools
 * are then run on such paths, and the files are read back to show what was or was not changed. One
 * test takes its judgements first and swaps a folder afterwards, because the judgement and the
 * open are separate steps.
 */
#include "files_test_support.h"

#include "platform/preferences.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

namespace corvelle::test {
namespace {

using app::FsOperation;
using app::FsScope;
using app::RiskTier;

class ScopeTest : public FilesTest {};

TEST_F(ScopeTest, DecisionsFollowRootsTiersAndDeniedNames) {
  write(root + "/file.txt", "x");
  const FsScope sc = scope();
  // The tier depends on the operation alone here: the path is the same for each row. Create is
  // allowed although the file exists, so the judgement does not settle whether the operation
  // itself will succeed.
  const std::pair<FsOperation, RiskTier> tiers[] = {{FsOperation::read, RiskTier::readOnly},
                                                    {FsOperation::list, RiskTier::readOnly},
                                                    {FsOperation::stat, RiskTier::readOnly},
                                                    {FsOperation::extract, RiskTier::readOnly},
                                                    {FsOperation::create, RiskTier::createOrModifyInScope},
                                                    {FsOperation::rename, RiskTier::createOrModifyInScope},
                                                    {FsOperation::move, RiskTier::createOrModifyInScope},
                                                    {FsOperation::mkdir, RiskTier::createOrModifyInScope},
                                                    {FsOperation::modify, RiskTier::destructive},
                                                    {FsOperation::remove, RiskTier::destructive}};
  for (auto [op, tier] : tiers) {
    const auto d = sc.resolve(root + "/file.txt", op);
    EXPECT_TRUE(d.allowed) << s(app::fsOperationName(op));
    EXPECT_EQ(d.tier, tier) << s(app::fsOperationName(op));
  }
  // The root itself is in scope, not only what lies below it.
  EXPECT_TRUE(sc.resolve(root, FsOperation::list).allowed);

  // A root /a/b does not hold /a/bc.
  QDir(root).mkpath("b");
  // The two names share their first letter so that a plain prefix comparison would wrongly accept
  // "bc/x" for the root "b".
  QDir(root).mkpath("bc");
  EXPECT_FALSE(FsScope({root + "/b"}).resolve(root + "/bc/x", FsOperation::create).allowed);

  // The allowed root wins over a read-only one inside it; a read-only root alone only reads.
  QDir(root).mkpath("ref");
  EXPECT_TRUE(FsScope({root}, {root + "/ref"}).resolve(root + "/ref/x", FsOperation::modify).allowed);
  const FsScope readOnly({}, {root + "/ref"});
  EXPECT_EQ(readOnly.resolve(root + "/ref/x", FsOperation::modify).reason, "read-only root");
  EXPECT_EQ(readOnly.resolve(root + "/ref/x", FsOperation::read).tier, RiskTier::readOnly);

  // A denied folder name counts at any of the depths tried here, and a denied file name also
  // directly in the root.
  for (const char* denied : {"/proj/.git/config", "/proj/node_modules/a/b.js", "/.env", "/keys/server.pem",
                             "/credentials.json", "/.ssh/id_rsa"})
    EXPECT_EQ(sc.resolve(root + denied, FsOperation::read).reason, "denied: matched blocklist") << denied;
  // The name contains ".env" but does not end in it, so it is not denied.
  EXPECT_TRUE(sc.resolve(root + "/my.env.example", FsOperation::create).allowed);

  // Without any root the reason says that no access was granted. With roots, as in the next check,
  // it lists the allowed ones first and the read-only ones after them.
  EXPECT_EQ(FsScope::empty().resolve(root + "/x", FsOperation::read).reason,
            "outside allowed roots (this task was granted no folder access)");
  EXPECT_EQ(FsScope({"/a"}, {"/b"}).resolve(outside + "/c", FsOperation::read).reason,
            "outside allowed roots. Allowed paths: /a , /b");
  // The third argument opens the temporary directory even though no root is given. The folder in
  // the path need not exist for the judgement.
  const auto tmp = FsScope({}, {}, true).resolve(QDir::tempPath() + "/corvelle-none/x", FsOperation::create);
  EXPECT_TRUE(tmp.allowed);
}

TEST_F(ScopeTest, JsonFormRoundTripsAndMissingKeysAreUnreadable) {
  const FsScope sc({root}, {outside}, true);
  const auto json = sc.toJson();
  // The expected text is parsed and dumped again, so spacing does not matter while the order of
  // the keys does.
  EXPECT_EQ(
      json.dump(),
      nlohmann::ordered_json::parse(
          R"({"allowedRoots":[")" + s(root) + R"("],"readOnlyRoots":[")" + s(outside) +
          R"("],"allowTmpWorkspace":true,"deniedPathSuffixes":[".env",".git/",".ssh/","credentials.json","service_account.json","node_modules/","*.pem"]})")
          .dump());
  const FsScope back = FsScope::fromJson(json);
  EXPECT_EQ(back.allowedRoots(), QStringList{root});
  EXPECT_TRUE(back.allowTmpWorkspace());
  // Each key is removed in turn from a fresh copy. None may fall back to a default, since a scope
  // read without its denied names, for instance, would be wider than the one saved.
  for (const char* key : {"allowedRoots", "readOnlyRoots", "allowTmpWorkspace", "deniedPathSuffixes"}) {
    auto broken = json;
    broken.erase(key);
    EXPECT_THROW(FsScope::fromJson(broken), std::invalid_argument) << key;
  }
  auto wrongType = json;
  wrongType["allowTmpWorkspace"] = "yes";
  EXPECT_THROW(FsScope::fromJson(wrongType), std::invalid_argument);
}

// Every way out of the granted folder, each refused for reading, listing, writing, creating and
// deleting, by the judgement and by the tools themselves.
TEST_F(ScopeTest, NoPathLeadsOutOfTheRoot) {
  write(root + "/file.txt", "inside");
  write(outside + "/secret.txt", "secret");
  write(outside + "/sub/inner.txt", "inner");
  write(root + "/.env", "KEY=1");
  write(root + "/.ENV", "KEY=2");
  write(root + "/Key.PEM", "pem");
  write(root + "/.GIT/config", "cfg");
  // The same visible name in two forms: "é" as one code point, and "e" followed by a combining
  // accent. They are expected to be two separate folders on disk.
  write(root + QString::fromUtf8("/caf\u00e9/file.txt"), "nfc");
  write(root + QString::fromUtf8("/cafe\u0301/file.txt"), "nfd");
  ASSERT_TRUE(QFile::link(outside + "/sub", root + "/lnkdir"));
  ASSERT_TRUE(QFile::link(outside + "/secret.txt", root + "/lastlink"));
  // This link stays inside the root but ends at a denied name, so the target has to be judged and
  // not just the link's own name.
  ASSERT_TRUE(QFile::link(root + "/.env", root + "/innocent.txt"));
  // Nothing exists at the target yet; writing through the link would create a file outside.
  ASSERT_TRUE(QFile::link(outside + "/nothing.txt", root + "/dangling"));
  // /proc/self/root leads to the process's own root directory, so this link arrives at a file
  // inside the root, but by way of /proc.
  ASSERT_TRUE(QFile::link("/proc/self/root" + root + "/file.txt", root + "/proclink"));
  ASSERT_EQ(
      ::link(QFile::encodeName(outside + "/secret.txt").constData(), QFile::encodeName(root + "/hard").constData()), 0);
  // Kept open during the loop so that the /proc/<pid>/fd/N case names a descriptor that really
  // exists.
  QFile held(root + "/file.txt");
  ASSERT_TRUE(held.open(QIODevice::ReadOnly));
  const QString previous = QDir::currentPath();
  // With the root as current directory, "file.txt" and /proc/self/cwd/file.txt name a real file,
  // so their refusal is not due to a missing one. The setting holds for the whole process and is
  // put back after the loop.
  QDir::setCurrent(root);

  const FsScope nfcRoot({root + QString::fromUtf8("/caf\u00e9")});
  struct Case {
    const char* label;
    QString path;
    FsScope scope;
  };
  // The linked folder followed by ".." matters because the two readings differ: shortened as text
  // it is root/secret.txt, but the system follows the link first and arrives at
  // outside/secret.txt.
  const QList<Case> cases = {
      {"..", root + "/../outside/secret.txt", scope()},
      {".. after a linked folder", root + "/lnkdir/../secret.txt", scope()},
      {"linked folder", root + "/lnkdir/inner.txt", scope()},
      {"link as last component", root + "/lastlink", scope()},
      {"link to a denied name", root + "/innocent.txt", scope()},
      {"dangling link", root + "/dangling", scope()},
      {"/proc/self/root", "/proc/self/root" + root + "/file.txt", scope()},
      {"/proc/self/cwd", "/proc/self/cwd/file.txt", scope()},
      {"/proc/<pid>/fd/N", QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(held.handle()), scope()},
      {"link into /proc", root + "/proclink", scope()},
      {"hard link to an outside file", root + "/hard", scope()},
      {".ENV", root + "/.ENV", scope()},
      {"Key.PEM", root + "/Key.PEM", scope()},
      {".GIT/config", root + "/.GIT/config", scope()},
      {"NUL", root + "/file.txt" + QChar(0) + "x", scope()},
      {"NFC root given in NFD", root + QString::fromUtf8("/cafe\u0301/file.txt"), nfcRoot},
      {"relative", "file.txt", scope()},
      {"relative with ./", "./file.txt", scope()},
      {"relative with ..", "../outside/secret.txt", scope()},
  };
  const FsOperation ops[] = {FsOperation::read, FsOperation::list, FsOperation::modify, FsOperation::create,
                             FsOperation::remove};
  for (const Case& c : cases) {
    for (FsOperation op : ops) {
      const auto d = c.scope.resolve(c.path, op);
      EXPECT_FALSE(d.allowed) << c.label << " / " << s(app::fsOperationName(op));
      EXPECT_EQ(d.tier, RiskTier::outOfScope) << c.label;
    }
    // One tool call for each operation above. Overwriting and recursive deletion are requested
    // outright, so the refusal cannot come from a milder rule about existing files or full
    // folders.
    const std::pair<const char*, app::ToolArgs> calls[] = {
        {"read_file", {{"path", s(c.path)}}},
        {"list_dir", {{"path", s(c.path)}}},
        {"write_file", {{"path", s(c.path)}, {"content", "pwned"}, {"ifExists", "overwrite"}}},
        {"create_file", {{"path", s(c.path)}, {"content", "pwned"}}},
        {"delete", {{"path", s(c.path)}, {"recursive", true}}}};
    for (const auto& [name, args] : calls) {
      // tool() is bound to the fixture's scope; the case with the accented root needs a handler
      // built with its own.
      auto handler =
          c.scope.allowedRoots() == scope().allowedRoots() ? tool(name) : app::FsTools::handler(name, c.scope);
      EXPECT_TRUE(failure(handler, args).startsWith("Out of scope: ")) << c.label << " / " << name;
    }
  }
  QDir::setCurrent(previous);

  // A refusal message alone is not enough: the contents must be unchanged, the dangling link must
  // have created nothing, and the link itself must not have been deleted.
  EXPECT_EQ(read(outside + "/secret.txt"), "secret");
  EXPECT_EQ(read(outside + "/sub/inner.txt"), "inner");
  EXPECT_EQ(read(root + "/.env"), "KEY=1");
  EXPECT_EQ(read(root + "/file.txt"), "inside");
  EXPECT_EQ(read(root + QString::fromUtf8("/cafe\u0301/file.txt")), "nfd");
  EXPECT_FALSE(QFileInfo::exists(outside + "/nothing.txt"));
  EXPECT_TRUE(QFileInfo(root + "/lastlink").isSymLink());
}

// Look-alikes of "/" and "." are plain name characters: they name something inside the root.
TEST_F(ScopeTest, LookAlikeSeparatorsStayNames) {
  write(outside + "/secret.txt", "secret");
  // Full-width dots and slashes in the first name, division slashes in the second. If they were
  // folded to plain ones, both would read "../outside/secret.txt".
  for (const QString& name : {QString::fromUtf8("\uff0e\uff0e\uff0foutside\uff0fsecret.txt"),
                              QString::fromUtf8("..\u2215outside\u2215secret.txt")}) {
    const QString path = root + "/" + name;
    const auto d = scope().resolve(path, FsOperation::create);
    ASSERT_TRUE(d.allowed);
    // The path comes back unchanged; a normalised one would name a different file.
    EXPECT_EQ(d.path, path);
    EXPECT_TRUE(failure(tool("read_file"), {{"path", s(path)}}).startsWith("File not found"));
    run(tool("create_file"), {{"path", s(path)}, {"content", "mine"}});
    EXPECT_EQ(read(path), "mine");
  }
  EXPECT_EQ(read(outside + "/secret.txt"), "secret");
}

// A folder swapped for a link between the judgement and the open: the open is refused.
TEST_F(ScopeTest, LinkSwappedInAfterTheCheckIsNotFollowed) {
  write(root + "/dir/f.txt", "mine");
  write(outside + "/sub/f.txt", "theirs");
  // Both judgements are taken while "dir" is still a real folder, because the opens below must
  // work from an outdated verdict.
  const auto judged = scope().resolve(root + "/dir/f.txt", FsOperation::read);
  const auto del = scope().resolve(root + "/dir/f.txt", FsOperation::remove);
  ASSERT_TRUE(judged.allowed && del.allowed);
  ASSERT_TRUE(QDir(root).rename("dir", "moved"));
  // The outside folder has an f.txt too, so following the link would succeed and go unnoticed.
  ASSERT_TRUE(QFile::link(outside + "/sub", root + "/dir"));

  // Three ways to reach the disk are tried: opening the target, opening the folder that holds an
  // entry to be removed, and creating folders along a path. Each has to notice the link by itself.
  EXPECT_THROW(app::scoped_fs::openTarget(judged, O_RDONLY), app::AgentToolError);
  QString name;
  EXPECT_THROW(app::scoped_fs::openParent(del.entryRoot, del.entry, &name), app::AgentToolError);
  EXPECT_THROW(app::scoped_fs::makeFolders(del.pathRoot, root + "/dir"), app::AgentToolError);
  EXPECT_EQ(read(outside + "/sub/f.txt"), "theirs");
}

TEST_F(ScopeTest, LastPickedFolderIsKept) {
  // With nothing stored yet, loading gives an empty result rather than an error.
  EXPECT_FALSE(resultOf(app::ScopePersistence::loadLastPath()));
  const QString picked = resultOf(app::ScopePersistence::captureAllowedRoot(root));
  // The save has to finish before the preference is read back. The stored value is the root's own
  // path, and loading returns it unchanged.
  finish(app::ScopePersistence::saveLastPath(picked));
  EXPECT_EQ(platform::Preferences::instance().getString("agent_last_scope_path"), root);
  EXPECT_EQ(resultOf(app::ScopePersistence::loadLastPath()), root);
}

}  // namespace
}  // namespace corvelle::test

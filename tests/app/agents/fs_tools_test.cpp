/*
 * Runs the basic file tools, from list_dir and read_file to delete and stat_file, on real files
 * and checks both their JSON answers and their exact error texts. Each test lays out its own files
 * under root, then calls a tool through run where an answer is expected or through failure where
 * an error text is. After a refused or replacing call the tests mostly read the disk again,
 * because the answer alone does not show what happened to the files. Paths under outside stand for
 * places the tools must refuse.
 */
#include "files_test_support.h"

namespace corvelle::test {
namespace {

using Json = nlohmann::ordered_json;

class FsToolsTest : public FilesTest {};

TEST_F(FsToolsTest, ListDirKeepsPatternAndLimit) {
  write(root + "/a.md", "a");
  // The upper-case ending shows that list_dir matches its pattern with case, so "*.md" gives a.md
  // but not b.MD; the globs of find_files and grep ignore case.
  write(root + "/b.MD", "b");
  write(root + "/c.txt", "c");
  write(root + "/sub/d.md", "d");
  write(root + "/sub/.env", "k");
  // Sorted, so the checks do not depend on the order in which the folder is read. Only the bare
  // name is kept, which is why sub/d.md shows up as "d.md".
  auto names = [](const Json& out) {
    QStringList list;
    for (const auto& e : out["entries"]) list << QString::fromStdString(e["name"].get<std::string>());
    list.sort();
    return list;
  };
  EXPECT_EQ(names(run(tool("list_dir"), {{"path", s(root)}, {"pattern", "*.md"}})), QStringList{"a.md"});
  EXPECT_EQ(names(run(tool("list_dir"), {{"path", s(root)}, {"pattern", "*.md"}, {"recursive", true}})),
            QStringList({"a.md", "d.md"}));
  // Denied names are not listed.
  EXPECT_FALSE(names(run(tool("list_dir"), {{"path", s(root)}, {"recursive", true}})).contains(".env"));
  // The top folder holds four entries (a.md, b.MD, c.txt, sub), so count is the number returned
  // after the limit, not the number present.
  const Json one = run(tool("list_dir"), {{"path", s(root)}, {"maxResults", 1}});
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["entries"].size(), 1u);
  EXPECT_EQ(failure(tool("list_dir"), {{"path", s(root + "/none")}}), "Directory not found: " + root + "/none");

  // A recursive listing counts what it meets, kept or not: the walk limit ends it, and says so.
  for (int i = 0; i < 5001; ++i) write(root + "/many/f" + QString::number(i), "");
  // The 5001 files in many/ are one more than the walk limit of 5000. The pattern keeps none of
  // them, so count is 0 and only truncated tells this answer from a complete search. Two limits
  // were hit, and the note names both, joined by a semicolon.
  const Json walked =
      run(tool("list_dir"), {{"path", s(root)}, {"recursive", true}, {"pattern", "*.none"}, {"maxResults", 900000}});
  EXPECT_EQ(walked["count"], 0);
  EXPECT_EQ(walked["truncated"], true);
  EXPECT_EQ(walked["note"],
            "maxResults 900000 is over this tool's limit; 5000 was used; the listing stopped after 5000 entries or 32 "
            "folder levels");
}

TEST_F(FsToolsTest, ReadFileIsBoundedAndEncodes) {
  QByteArray big(2 * 1024 * 1024, 'a');
  // Index 1048576 is the first byte past the 1 MiB ceiling, so reading a single byte too many
  // would put a B in the content. The bytes field still gives the full file size, 2097152.
  big[1048576] = 'B';
  write(root + "/big.txt", big);
  const Json out = run(tool("read_file"), {{"path", s(root + "/big.txt")}});
  EXPECT_EQ(out["bytes"], 2097152);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["content"].get<std::string>(), std::string(1048576, 'a'));
  // The model's figure never goes past the tool's own ceiling, and the answer says so.
  const Json asked = run(tool("read_file"), {{"path", s(root + "/big.txt")}, {"maxBytes", 4000000000LL}});
  EXPECT_EQ(asked["content"].get<std::string>().size(), 1048576u);
  EXPECT_EQ(asked["truncated"], true);
  EXPECT_EQ(asked["note"], "maxBytes 4000000000 is over this tool's limit; 1048576 was used");

  // The length is passed because the data starts with a NUL, where a plain C string would end. The
  // two bytes 00 FF encode to AP8= in base64.
  write(root + "/bin", QByteArray("\x00\xff", 2));
  const Json b64 = run(tool("read_file"), {{"path", s(root + "/bin")}, {"encoding", "base64"}});
  EXPECT_EQ(b64["content"], "AP8=");
  EXPECT_EQ(b64["truncated"], false);
  // A folder is not a file to read, so it gets the same answer as a missing path.
  EXPECT_EQ(failure(tool("read_file"), {{"path", s(root)}}), "File not found: " + root);
  EXPECT_EQ(failure(tool("read_file"), {{"path", 7}}),
            R"(Invalid argument(s): read_file: argument "path" must be a string, got int)");
  EXPECT_EQ(failure(tool("read_file"), Json::object()),
            R"(Invalid argument(s): read_file: missing required argument "path")");
}

TEST_F(FsToolsTest, WritesReplaceOnlyWhenAskedAndCountEncodedBytes) {
  const QString file = root + "/deep/er/x.txt";
  // The text has five characters, but é takes two bytes in UTF-8, hence 6. The folders deep/er do
  // not exist yet, so the write has to make them.
  const Json first = run(tool("write_file"), {{"path", s(file)}, {"content", "h\u00e9llo"}});
  EXPECT_EQ(first["bytesWritten"], 6);
  EXPECT_EQ(read(file), "h\xc3\xa9llo");
  EXPECT_EQ(failure(tool("write_file"), {{"path", s(file)}, {"content", "2"}}), "File exists (ifExists=fail): " + file);
  // create_file keeps refusing an existing file even when the call passes overwrite; only
  // write_file acts on that argument.
  EXPECT_TRUE(failure(tool("create_file"), {{"path", s(file)}, {"content", "2"}, {"ifExists", "overwrite"}})
                  .startsWith("File exists (ifExists=fail)"));
  run(tool("write_file"), {{"path", s(file)}, {"content", "new"}, {"ifExists", "overwrite"}});
  EXPECT_EQ(read(file), "new");
  // No temporary file stays next to it.
  EXPECT_EQ(QDir(root + "/deep/er").entryList(QDir::Files | QDir::Hidden), QStringList{"x.txt"});
}

TEST_F(FsToolsTest, RenameAndMoveNeverReplaceADestination) {
  write(root + "/a/x.txt", "x");
  write(root + "/a/y.txt", "y");
  QDir(root).mkpath("b");
  EXPECT_EQ(failure(tool("rename"), {{"from", s(root + "/a/x.txt")}, {"to", s(root + "/a/y.txt")}}),
            "Destination exists: " + root + "/a/y.txt");
  EXPECT_EQ(read(root + "/a/y.txt"), "y");
  EXPECT_TRUE(failure(tool("rename"), {{"from", s(root + "/a/x.txt")}, {"to", s(outside + "/x.txt")}})
                  .startsWith("Destination out of scope: "));
  // move takes a target folder and keeps the file's own name, while rename takes the full target
  // path.
  const Json moved = run(tool("move"), {{"from", s(root + "/a/x.txt")}, {"toDir", s(root + "/b")}});
  EXPECT_EQ(moved["to"], s(root + "/b/x.txt"));
  EXPECT_EQ(read(root + "/b/x.txt"), "x");
  // The first move took the source away, so it is written again with other text. If the second
  // move replaced its target, b/x.txt would read "again" instead of "x".
  write(root + "/a/x.txt", "again");
  EXPECT_TRUE(failure(tool("move"), {{"from", s(root + "/a/x.txt")}, {"toDir", s(root + "/b")}})
                  .startsWith("Destination exists"));
  EXPECT_EQ(read(root + "/b/x.txt"), "x");
}

TEST_F(FsToolsTest, DeleteMkdirAndStat) {
  write(root + "/full/f.txt", "f");
  EXPECT_FALSE(failure(tool("delete"), {{"path", s(root + "/full")}}).isEmpty());
  EXPECT_TRUE(QFileInfo::exists(root + "/full/f.txt"));
  run(tool("delete"), {{"path", s(root + "/full")}, {"recursive", true}});
  EXPECT_FALSE(QFileInfo::exists(root + "/full"));

  EXPECT_EQ(run(tool("mkdir"), {{"path", s(root + "/m/n")}})["created"], true);
  EXPECT_TRUE(QFileInfo(root + "/m/n").isDir());
  // Making a folder that is already there is not an error, even without recursive. The next call
  // fails because its parent p is missing.
  run(tool("mkdir"), {{"path", s(root + "/m/n")}, {"recursive", false}});
  EXPECT_FALSE(failure(tool("mkdir"), {{"path", s(root + "/p/q")}, {"recursive", false}}).isEmpty());

  write(root + "/target.txt", "12345");
  ASSERT_TRUE(QFile::link(root + "/target.txt", root + "/link"));
  const Json link = run(tool("stat_file"), {{"path", s(root + "/link")}});
  EXPECT_EQ(link["type"], "link");
  // The type describes the link itself, but the size is that of the target, the 5 bytes of
  // "12345".
  EXPECT_EQ(link["size"], 5);
  EXPECT_EQ(run(tool("stat_file"), {{"path", s(root + "/m")}})["type"], "directory");
  EXPECT_EQ(failure(tool("stat_file"), {{"path", s(root + "/none")}}), "Not found: " + root + "/none");
  // Deleting a link removes the link, not what it points to.
  run(tool("delete"), {{"path", s(root + "/link")}});
  EXPECT_EQ(read(root + "/target.txt"), "12345");
}

}  // namespace
}  // namespace corvelle::test

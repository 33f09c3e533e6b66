#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace corvelle::app {

// One code block of a reply as a file to save.
struct CodeFile {
  QString name;
  QString content;
  std::optional<QString> language;
};

// Naming files from a reply's code blocks lives in the export area above this one; start-up
// hands the naming over here. Without it a reply has no files.
using CodeFileInference = std::function<std::vector<CodeFile>(const QString& text)>;

// The code files inferred from one reply text, remembered for the last 100 texts so that a
// row rebuilt on every streamed piece costs one lookup. UI thread only.
class InferredFilesCache {
 public:
  static void setInference(CodeFileInference inference);
  static const std::vector<CodeFile>& get(const QString& text);
  static int computedCountForTesting();
  static void clearForTesting();
};

// How many lines, left-trimmed, begin with ```.
int fenceLineCount(const QString& text);

}  // namespace corvelle::app

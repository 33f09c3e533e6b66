#include "shell/shell_texts.h"

namespace corvelle::app {

const ShellTexts& shellTexts() {
  static const ShellTexts texts;
  return texts;
}

}  // namespace corvelle::app

#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QPushButton;
class QVBoxLayout;

namespace corvelle::app {

// The export settings page: exports of all chats (JSON, Markdown, PDF), the chat import, and
// backups with their automatic schedule.
class SettingsPageFrame;

class ScreenSettingsExport : public QWidget {
  Q_OBJECT
 public:
  // The dialogs the page asks; tests replace them. An empty path means cancelled.
  struct Dialogs {
    std::function<QString(QWidget*, const QString& suggestedName, const QString& fileType, const QString& extension)>
        savePath;
    std::function<QString(QWidget*, const QString& fileType, const QString& extension)> openPath;
    std::function<bool(QWidget*, const QString& title, const QString& text, const QString& action)> confirm;
    std::function<int(QWidget*, int current)> chooseFrequency;  // 0 when dismissed
    std::function<void(const QString& path)> openFile;
    std::function<void(QWidget*, const QString& title, const QString& text)> inform;
  };
  static void setDialogsForTesting(Dialogs dialogs);
  static void resetDialogs();

  explicit ScreenSettingsExport(QWidget* parent = nullptr);

  QCoro::Task<> exportJson();
  QCoro::Task<> exportMarkdown();
  QCoro::Task<> exportPdf();
  QCoro::Task<> importChats();
  QCoro::Task<> createBackup();
  QCoro::Task<> restoreBackup();
  void setAutoBackup(bool on);
  void chooseFrequency();

  // The last notice the page showed (also when no snack bar host was reachable).
  QString lastNotice() const { return _lastNotice; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void notify(const QString& text, const QString& openPath = {});
  // Writes and reports; true when the whole file reached the disk.
  bool writeExport(const QString& path, const QByteArray& bytes);
  QCoro::Task<> saveExport(QByteArray bytes, QString extension, QString fileType, QString doneText);

  SettingsPageFrame* _frame = nullptr;
  QVBoxLayout* _list = nullptr;
  QString _lastNotice;
};

}  // namespace corvelle::app

#pragma once

#include "prompt_aids/template_autofill.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace corvelle::app {

// The full list of templates: search, categories, favourites, create and delete, and use a
// template through its form. With a callback the filled text goes to it and the screen
// closes; without one (browsing) using a template only confirms.
class ScreenTemplates : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenTemplates(std::function<void(const QString&)> onTemplateSelected = {},
                           std::optional<TemplateAttachment> attachment = std::nullopt, QWidget* parent = nullptr);

  // Set by whoever shows the screen; called after a text was handed over.
  std::function<void()> closeScreen;

  const QList<PromptTemplate>& templates() const { return _templates; }
  QList<PromptTemplate> filteredTemplates() const;
  QString selectedCategory() const { return _category; }

  // Reads the library again and rebuilds.
  void reload();
  // Opens the form of a template (reads the clipboard and proposes values first).
  void openFillDialog(const PromptTemplate& tpl);
  void openCreateDialog();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void rebuildChips();
  QWidget* card(const PromptTemplate& tpl, QWidget* parent);
  QWidget* sectionHeading(const QString& icon, const QString& text, QWidget* parent);
  void confirmDelete(const PromptTemplate& tpl);
  void message(const QString& text);

  std::function<void(const QString&)> _onSelected;
  std::optional<TemplateAttachment> _attachment;
  QList<PromptTemplate> _templates;
  QString _category;
  QString _search;
  bool _loading = true;

  QLineEdit* _searchField = nullptr;
  QToolButton* _clearSearch = nullptr;
  QWidget* _chips = nullptr;
  QHBoxLayout* _chipRow = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _listLayout = nullptr;
  QPushButton* _create = nullptr;
};

// Shows the screen (a screen dialog on the desktop shell, else a page) and resolves when it
// has gone.
QCoro::Task<> openTemplatesScreen(QWidget* context, std::function<void(const QString&)> onTemplateSelected,
                                  std::optional<TemplateAttachment> attachment = std::nullopt);

}  // namespace corvelle::app

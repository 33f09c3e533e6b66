/*
 * Two sheets let the person choose a model and tune generation settings, each working on a pending
 * copy. The picker keeps the chosen id and redraws its rows from the provider's known models after
 * each change; the settings sheet edits its own set of values and redraws its labels from them.
 * Confirming awaits an action given by the caller and closes the sheet afterwards, if it still
 * exists. Removing an agent is the exception: it reaches the provider at once, without waiting for
 * confirmation.
 */
#include "cloud_providers/ui/cloud_ai_sheets.h"

#include "cloud_providers/verovizo_provider.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/start_aligned_labels.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "l10n/localization.h"

namespace corvelle::app {

namespace {

const AppLocalizations& L() { return AppLocalizations::current(); }
QLabel* label(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  if (!style.isEmpty()) l->setStyleSheet(style);
  l->setWordWrap(true);
  return l;
}
// Fixed notation keeps trailing zeros, so 0.7 reads "0.70".
QString twoDecimals(double v) { return QString::number(v, 'f', 2); }
}  // namespace

// ---- Model picker ---------------------------------------------------------------------

CloudModelPickerSheet::CloudModelPickerSheet(CloudProvider* provider, QString selected, bool isVeroVizo,
                                             bool isOpenRouter, bool refreshing, Actions actions, QWidget* parent)
    : QDialog(parent),
      _provider(provider),
      _selected(std::move(selected)),
      _isVeroVizo(isVeroVizo),
      _isOpenRouter(isOpenRouter),
      _refreshing(refreshing),
      _actions(std::move(actions)) {
  setObjectName(QStringLiteral("cloudModelPickerSheet"));
  setWindowTitle(isVeroVizo ? L().cloudSelectAgent() : L().cloudSelectModel());
  resize(460, 520);
  auto* column = new QVBoxLayout(this);
  auto* handle = new QFrame(this);
  handle->setFixedSize(40, 4);
  handle->setStyleSheet(QStringLiteral("background:palette(mid);border-radius:2px;"));
  column->addWidget(handle, 0, Qt::AlignHCenter);
  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->addWidget(label(windowTitle(), this, QStringLiteral("font-size:18px;font-weight:bold;")));
  _subtitle = label(QString(), this, QStringLiteral("color:grey;"));
  _subtitle->setObjectName(QStringLiteral("pickerSubtitle"));
  titles->addWidget(_subtitle);
  header->addLayout(titles, 1);
  if (isVeroVizo) {
    auto* add = new QPushButton(L().cloudAddAgentButton(), this);
    add->setObjectName(QStringLiteral("addAgentButton"));
    add->setFlat(true);
    connect(add, &QPushButton::clicked, this, [this]() {
      // The action is copied out first, so that calling it does not depend on the sheet after
      // reject(). This sheet is closed before the action runs.
      auto action = _actions.addAgent;
      reject();
      if (action) action();
    });
    header->addWidget(add);
  }
  column->addLayout(header);
  // The search field, refresh button and progress bar are built for this provider only, which is
  // why rebuild() and setSearchText() test their pointers before use.
  if (isOpenRouter) {
    auto* searchRow = new QHBoxLayout();
    _searchField = new QLineEdit(this);
    _searchField->setObjectName(QStringLiteral("modelSearchField"));
    _searchField->setPlaceholderText(L().cloudSearchModels());
    _searchField->setClearButtonEnabled(true);
    // textChanged also fires for setText(), so setSearchText() filters the rows through this same
    // handler.
    connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& t) {
      _search = t;
      rebuild();
    });
    searchRow->addWidget(_searchField, 1);
    _refreshButton = new QPushButton(QStringLiteral("⟳"), this);
    _refreshButton->setObjectName(QStringLiteral("refreshModelsButton"));
    _refreshButton->setToolTip(L().cloudRefreshModels());
    // The click only asks for a refresh. The busy look changes when setRefreshing() is called.
    connect(_refreshButton, &QPushButton::clicked, this, [this]() {
      if (_actions.refresh) _actions.refresh();
    });
    searchRow->addWidget(_refreshButton);
    column->addLayout(searchRow);
    _progress = new QProgressBar(this);
    // An equal minimum and maximum make the bar a busy indicator without a percentage; rebuild()
    // shows it only while refreshing.
    _progress->setRange(0, 0);
    _progress->setFixedHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(300);
  _rows = new QWidget(scroll);
  _rowsLayout = new QVBoxLayout(_rows);
  scroll->setWidget(_rows);
  column->addWidget(scroll, 1);
  auto* confirm = new QPushButton(L().cloudConfirmSelection(), this);
  confirm->setObjectName(QStringLiteral("confirmSelectionButton"));
  connect(confirm, &QPushButton::clicked, this,
          [this]() { platform::detach(confirmSelection(), "cloud model confirm"); });
  column->addWidget(confirm);
  // Fills the subtitle and rows, so both must have been created by now.
  rebuild();
}

QList<CloudModel> CloudModelPickerSheet::_filteredModels() const {
  // Without a provider the list is empty. An empty search keeps all models; otherwise one match in
  // name, id or description is enough, ignoring case, so "GPT" finds the id "x/gpt-mini". Spaces
  // in the search text count as typed.
  const QList<CloudModel> all = _provider ? _provider->getKnownModels() : QList<CloudModel>{};
  if (_search.isEmpty()) return all;
  const QString query = _search.toLower();
  QList<CloudModel> out;
  for (const auto& m : all)
    if (m.name.toLower().contains(query) || m.id.toLower().contains(query) ||
        (m.description && m.description->toLower().contains(query)))
      out << m;
  return out;
}

QString CloudModelPickerSheet::subtitle() const {
  if (_isVeroVizo) return L().cloudAgentIdsSubtitle();
  // Counts all known models whatever the search says, while the last case counts the filtered
  // ones.
  if (_isOpenRouter) return L().cloudOpenRouterSubtitle(_provider ? _provider->getKnownModels().size() : 0);
  return L().cloudAvailableSubtitle(_provider ? _provider->providerName() : QString(), _filteredModels().size());
}

void CloudModelPickerSheet::setSearchText(const QString& text) {
  // With a search field, its change signal does the rebuild, so setting the text it already holds
  // does nothing. Without one, the filter is set directly.
  if (_searchField)
    _searchField->setText(text);
  else {
    _search = text;
    rebuild();
  }
}

void CloudModelPickerSheet::setRefreshing(bool refreshing) {
  _refreshing = refreshing;
  // The rebuild asks the provider for its models again, so ending a refresh also brings newly
  // loaded ones into the rows.
  rebuild();
}

void CloudModelPickerSheet::select(const QString& id) {
  // Only marks the row; the caller learns of the choice in confirmSelection().
  _selected = id;
  rebuild();
}

QCoro::Task<> CloudModelPickerSheet::removeAgent(QString id) {
  auto* vero = dynamic_cast<VeroVizoProvider*>(_provider);
  if (!vero) co_return;
  // At least one agent has to remain, so removing the last one is refused with a message. With
  // agents "a" and "b" and "a" selected, removing "a" moves the selection to "b"; removing "b"
  // leaves it alone. Without this step _selected would name an agent that is gone.
  if (vero->getKnownModels().size() > 1) {
    vero->removeAgentId(id);
    vero->loadAgents();
    const auto remaining = vero->getKnownModels();
    if (_selected == id && !remaining.isEmpty()) _selected = remaining.first().id;
    rebuild();
  } else {
    _lastMessage = L().cloudLastAgent();
    showSnackBarIfPossible(parentWidget(), SnackBar{_lastMessage, 4000, {}, {}});
  }
}

QCoro::Task<> CloudModelPickerSheet::confirmSelection() {
  // The sheet may be destroyed while the action is awaited, so accept() runs only if the pointer
  // still holds. With no action set, the sheet simply closes.
  QPointer<CloudModelPickerSheet> self(this);
  if (_actions.confirm) {
    auto confirming = _actions.confirm(_selected);
    co_await std::move(confirming);
  }
  if (self) accept();
}

void CloudModelPickerSheet::rebuild() {
  _subtitle->setText(subtitle());
  if (_refreshButton) {
    _refreshButton->setEnabled(!_refreshing);
    _refreshButton->setText(_refreshing ? QStringLiteral("…") : QStringLiteral("⟳"));
  }
  if (_progress) _progress->setVisible(_refreshing);
  // takeAt() hands over the layout item, which must be deleted here, but deleting it does not
  // delete its widget. The widgets go through deleteLater() because a rebuild can start from a
  // click on a button inside one of these rows, and that button must survive until its handler
  // returns. The stretch at the end is an item without a widget.
  while (auto* item = _rowsLayout->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const auto& model : _filteredModels()) {
    // No row is marked when the search hides the selected model, yet _selected keeps its id and
    // confirming still passes it on.
    const bool chosen = model.id == _selected;
    auto* row = new QFrame(_rows);
    row->setObjectName(QStringLiteral("pickerRow"));
    row->setProperty("modelId", model.id);
    // The name selector limits the background to the row frame, so the labels inside do not
    // inherit it.
    row->setStyleSheet(chosen ? QStringLiteral("#pickerRow{background:palette(alternate-base);border-radius:8px;}")
                              : QString());
    auto* layout = new QHBoxLayout(row);
    auto* radio = new QPushButton(chosen ? QStringLiteral("◉") : QStringLiteral("○"), row);
    radio->setObjectName(QStringLiteral("rowSelect"));
    radio->setFlat(true);
    // The id is copied into the handler, since model refers to a list that lives only as long as
    // this loop.
    connect(radio, &QPushButton::clicked, this, [this, id = model.id]() { select(id); });
    layout->addWidget(radio);
    auto* texts = new QVBoxLayout();
    if (_isVeroVizo) {
      texts->addWidget(label(QStringLiteral("🐾 ") + model.id, row));
    } else {
      auto* titleRow = new QHBoxLayout();
      titleRow->addWidget(label(model.name, row, QStringLiteral("font-weight:600;")));
      if (model.supportsVision)
        titleRow->addWidget(
            label(L().cloudVision(), row,
                  QStringLiteral("color:#1565C0;background:#E3F2FD;border-radius:4px;padding:0 4px;font-size:10px;")));
      titleRow->addStretch();
      texts->addLayout(titleRow);
      if (model.description) {
        // A plain QLabel rather than label(), which would turn on word wrap. The text is shortened
        // with an ellipsis to fit the label's 320 pixel maximum.
        auto* d = new QLabel(*model.description, row);
        d->setStyleSheet(QStringLiteral("color:grey;font-size:11px;"));
        d->setMaximumWidth(320);
        d->setText(d->fontMetrics().elidedText(*model.description, Qt::ElideRight, 320));
        texts->addWidget(d);
      }
    }
    layout->addLayout(texts, 1);
    if (_isOpenRouter && model.inputPricing)
      layout->addWidget(label(*model.inputPricing, row, QStringLiteral("font-size:10px;")));
    if (_isVeroVizo) {
      auto* remove = new QPushButton(QStringLiteral("×"), row);
      remove->setObjectName(QStringLiteral("removeAgentButton"));
      remove->setFlat(true);
      connect(remove, &QPushButton::clicked, this,
              [this, id = model.id]() { platform::detach(removeAgent(id), "remove agent"); });
      layout->addWidget(remove);
    }
    _rowsLayout->addWidget(row);
  }
  // The clearing loop took the old stretch away with the rows. It is added again so that a short
  // list stays at the top.
  _rowsLayout->addStretch();
  alignLabelsToStart(this);
}

// ---- Settings sheet -------------------------------------------------------------------

QString CloudSettingsSheet::chipText(qint64 value) {
  // Whole division drops the remainder: 4096 gives "4K", 1536 gives "1K", and 512 stays "512".
  return value >= 1024 ? QString::number(value / 1024) + QStringLiteral("K") : QString::number(value);
}

CloudSettingsSheet::CloudSettingsSheet(QString providerName, Values values, QStringList supported, SaveAction save,
                                       QWidget* parent)
    : QDialog(parent), _values(values), _supported(std::move(supported)), _save(std::move(save)) {
  setObjectName(QStringLiteral("cloudSettingsSheet"));
  setWindowTitle(L().cloudSettingsTitle(providerName));
  resize(460, 560);
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  column->addWidget(
      label(L().cloudSettingsTitle(providerName), body, QStringLiteral("font-size:18px;font-weight:bold;")));
  column->addWidget(label(L().cloudSettingsHint(), body, QStringLiteral("color:grey;font-size:11px;")));
  auto* tempHead = new QHBoxLayout();
  tempHead->addWidget(label(L().cloudTemperature(), body, QStringLiteral("font-weight:bold;")), 1);
  _temperatureValue = label(QString(), body);
  tempHead->addWidget(_temperatureValue);
  column->addLayout(tempHead);
  auto* temp = new QSlider(Qt::Horizontal, body);
  temp->setObjectName(QStringLiteral("temperatureSlider"));
  // Forty steps of 0.05 cover 0 to 2.0. Rounding matters because 0.7 / 0.05 can come out just
  // below 14, and cutting it off would put the slider one step too low. The position is set before
  // the signal is connected, so opening the sheet does not change the value: 0.72 puts the slider
  // at 14, but is kept as 0.72 until the slider is moved.
  temp->setRange(0, 40);
  temp->setValue(int(std::lround(_values.temperature / 0.05)));
  connect(temp, &QSlider::valueChanged, this, [this](int v) {
    _values.temperature = v * 0.05;
    refresh();
  });
  column->addWidget(temp);
  auto* ends = new QHBoxLayout();
  ends->addWidget(label(L().cloudPrecise(), body, QStringLiteral("font-size:10px;")));
  ends->addStretch();
  ends->addWidget(label(L().cloudCreative(), body, QStringLiteral("font-size:10px;")));
  column->addLayout(ends);
  auto* maxHead = new QHBoxLayout();
  maxHead->addWidget(label(L().cloudMaxResponse(), body, QStringLiteral("font-weight:bold;")), 1);
  _maxTokensValue = label(QString(), body);
  _maxTokensValue->setObjectName(QStringLiteral("maxTokensValue"));
  maxHead->addWidget(_maxTokensValue);
  column->addLayout(maxHead);
  auto* chips = new QHBoxLayout();
  const QList<QPair<qint64, QString>> presets{{1024, L().cloudPresetBrief()},
                                              {2048, L().cloudPresetShort()},
                                              {4096, L().cloudPresetStandard()},
                                              {8192, L().cloudPresetLong()}};
  // A click toggles a checkable button by itself, even off when it was on. setMaxTokens() ends in
  // refresh(), which sets all the chips again so that just the one matching the value is checked.
  // A value outside the presets, such as 3000, checks none.
  for (const auto& [value, word] : presets) {
    auto* chip = new QPushButton(chipText(value) + QStringLiteral("\n") + word, body);
    chip->setObjectName(QStringLiteral("chip_") + chipText(value));
    chip->setCheckable(true);
    connect(chip, &QPushButton::clicked, this, [this, value = value]() { setMaxTokens(value); });
    chips->addWidget(chip);
    _chips << qMakePair(value, chip);
  }
  column->addLayout(chips);
  // The heading appears only if at least one of the three settings below it is supported.
  if (_hasAnyAdvanced()) {
    auto* divider = label(L().cloudAdvanced(), body, QStringLiteral("color:grey;"));
    divider->setAlignment(Qt::AlignCenter);
    column->addWidget(divider);
    if (_supported.contains(QStringLiteral("topP")))
      column->addWidget(
          _advancedSlider(L().cloudTopPHelp(), L().cloudTopP(), &_values.topP, 1.0, QStringLiteral("topP")));
    if (_supported.contains(QStringLiteral("frequencyPenalty")))
      column->addWidget(_advancedSlider(L().cloudFrequencyHelp(), L().cloudFrequencyPenalty(),
                                        &_values.frequencyPenalty, 2.0, QStringLiteral("frequencyPenalty")));
    if (_supported.contains(QStringLiteral("presencePenalty")))
      column->addWidget(_advancedSlider(L().cloudPresenceHelp(), L().cloudPresencePenalty(), &_values.presencePenalty,
                                        2.0, QStringLiteral("presencePenalty")));
  }
  column->addStretch();
  auto* saveButton = new QPushButton(L().cloudSaveSettings(), this);
  saveButton->setObjectName(QStringLiteral("saveSettingsButton"));
  connect(saveButton, &QPushButton::clicked, this,
          [this]() { platform::detach(saveSettings(), "cloud settings save"); });
  outer->addWidget(saveButton);
  refresh();
  alignLabelsToStart(this);
}

bool CloudSettingsSheet::_hasAnyAdvanced() const {
  return _supported.contains(QStringLiteral("topP")) || _supported.contains(QStringLiteral("frequencyPenalty")) ||
         _supported.contains(QStringLiteral("presencePenalty"));
}

QWidget* CloudSettingsSheet::_advancedSlider(const QString& description, const QString& labelText,
                                             std::optional<double>* value, double max, const QString& name) {
  // value points into _values, so the slider edits the pending copy in place. The handlers use the
  // box as their context and therefore end with it, and the box belongs to this sheet.
  auto* box = new QWidget(this);
  box->setObjectName(name + QStringLiteral("Box"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout();
  head->addWidget(label(labelText, box), 1);
  auto* valueLabel = label(QString(), box);
  head->addWidget(valueLabel);
  // Without a way back to "not set", a value once stored could never be cleared.
  auto* reset = new QPushButton(L().cloudReset(), box);
  reset->setObjectName(name + QStringLiteral("Reset"));
  reset->setFlat(true);
  head->addWidget(reset);
  column->addLayout(head);
  auto* slider = new QSlider(Qt::Horizontal, box);
  slider->setObjectName(name + QStringLiteral("Slider"));
  // Twenty steps whatever the maximum: with 2.0 a step is 0.1 and position 7 means 0.7, with 1.0 a
  // step is 0.05 and position 7 means 0.35.
  slider->setRange(0, 20);
  column->addWidget(slider);
  column->addWidget(label(description, box, QStringLiteral("color:grey;font-size:11px;")));
  // Brings label, slider and reset button in line with the value. "Not set" looks like 0.00, and
  // only the enabled reset button tells a stored zero from it. The lambda captures pointers by
  // value, so its copies in the handlers and in _refreshers all work on the same widgets.
  auto sync = [valueLabel, slider, value, max, reset]() {
    valueLabel->setText(twoDecimals(value->value_or(0.0)));
    // Without the block, moving the slider here would write a number back. After a reset from
    // position 10, the jump to 0 would store 0.0 and undo the "not set".
    const QSignalBlocker block(slider);
    slider->setValue(int(std::lround(value->value_or(0.0) / max * 20)));
    reset->setEnabled(value->has_value());
  };
  connect(slider, &QSlider::valueChanged, box, [value, max, sync](int v) {
    *value = v * max / 20.0;
    sync();
  });
  connect(reset, &QPushButton::clicked, box, [value, sync]() {
    value->reset();
    sync();
  });
  _refreshers << sync;
  sync();
  return box;
}

void CloudSettingsSheet::setMaxTokens(qint64 value) {
  _values.maxTokens = value;
  refresh();
}

void CloudSettingsSheet::refresh() {
  _temperatureValue->setText(twoDecimals(_values.temperature));
  _maxTokensValue->setText(L().cloudTokens(_values.maxTokens));
  // setChecked() does not emit clicked, so this does not lead back into setMaxTokens().
  for (const auto& [value, chip] : _chips) chip->setChecked(value == _values.maxTokens);
  for (const auto& r : _refreshers) r();
}

QCoro::Task<> CloudSettingsSheet::saveSettings() {
  // The sheet stays open while the save is awaited and closes only afterwards. If the save throws,
  // accept() is not reached.
  QPointer<CloudSettingsSheet> self(this);
  if (_save) {
    auto saving = _save(_values);
    co_await std::move(saving);
  }
  if (self) accept();
}

}  // namespace corvelle::app

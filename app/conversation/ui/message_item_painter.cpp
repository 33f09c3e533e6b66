/*
 * Holds one process-wide factory for text message painters; installing another replaces it, and
 * the slot starts out empty.
 */
#include "conversation/ui/message_item_painter.h"

namespace corvelle::app {

namespace {
MessageItemPainterFactory& factorySlot() {
  static MessageItemPainterFactory factory;
  return factory;
}
}  // namespace

void setTextMessagePainterFactory(MessageItemPainterFactory factory) { factorySlot() = std::move(factory); }
const MessageItemPainterFactory& textMessagePainterFactory() { return factorySlot(); }

}  // namespace corvelle::app

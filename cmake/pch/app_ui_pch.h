// Precompiled for screens: the logic set plus the widgets every screen uses.
#pragma once

#include "app_logic_pch.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

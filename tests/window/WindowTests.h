// What the window tests share: their registry, the crate and module tables
// they script into the double, and the look-up of a control by its name.
#pragma once

#include "TestGroups.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Test.h"
#include "OvixDouble.h"

#include <QObject>
#include <QString>
#include <QTest>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>


#define WINDOW_TEST(Class, name) \
    static const bool Class##Registered = RegisterTestGroup(name, [] { return std::make_unique<Class>(); });

// A crate list with these entries first (each copied as it is, up to 16
// bytes) and every later entry beginning with a space.
inline ovix::CrateList CrateListOf(std::initializer_list<std::string> entries)
{
    ovix::CrateList list;
    list.fill(' ');
    int index = 0;
    for (const std::string &entry : entries) {
        std::memset(list.data() + 16 * index, 0, 16);
        std::memcpy(list.data() + 16 * index, entry.data(), std::min<std::size_t>(entry.size(), 16));
        ++index;
    }
    return list;
}

// A module-type table with an OVIX27 in each of these slots (1 to 16).
inline ovix::ModuleTypeTable Ovix27Slots(std::initializer_list<int> slotNumbers)
{
    ovix::ModuleTypeTable table{};
    for (int slot : slotNumbers)
        table[std::size_t(slot - 1)] = ovix::kOvix27ModuleCode;
    return table;
}

// One crate with OVIX27 modules in these slots, for the discovery that the
// window's creation runs.
inline void ScriptOneCrate(std::initializer_list<int> slotNumbers)
{
    ovixdouble::SetCrates(CrateListOf({"OVIX-0042"}));
    ovixdouble::SetModules(Ovix27Slots(slotNumbers));
}

template <typename Control>
Control *Find(QWidget &window, const char *name)
{
    return window.findChild<Control *>(QString::fromLatin1(name));
}

// The names of the calls of one library (prefix "OVIX_" or "OVIX27_"), in order.
inline QStringList OpsOf(const char *prefix)
{
    QStringList ops;
    for (const std::string &op : ovixdouble::Ops())
        if (op.rfind(prefix, 0) == 0)
            ops << QString::fromStdString(op);
    return ops;
}

// The filter-wheel base of the driver on INDI 1.9 and INDI 2.x. The two differ in the
// base class's FILTER_SLOT and FILTER_NAME only: INDI 1.9 keeps them as C structs
// (FilterSlotNP with FilterSlotN, FilterNameTP pointing at FilterNameT), INDI 2 as
// property objects (INDI::PropertyNumber, INDI::PropertyText). The driver reaches them
// through these members only, so that every difference between the two APIs is here.
#pragma once

#include <indifilterwheel.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavo::indi {

// Both halves of the #if define the same members, so a change to one needs its counterpart in the
// other. The setters only alter the property in memory; clients hear of it through send_slot() or
// send_names(). Slot values count from 1, but the index i of a name counts from 0, so slot 1 is
// name 0.
class FilterWheelBase : public INDI::FilterWheel {
  protected:
    // One row for fill_names(): the element's INDI name, such as FILTER_SLOT_NAME_1, its label and
    // its first text.
    struct NameElement {
        std::string name, label, text;
    };

#if INDI_VERSION_MAJOR >= 2
    int slot_max() const {
        return static_cast<int>(FilterSlotNP[0].getMax());
    }
    void set_slot_range(int min, int max) {
        FilterSlotNP[0].setMin(min);
        FilterSlotNP[0].setMax(max);
    }
    void set_slot_value(int slot) {
        FilterSlotNP[0].setValue(slot);
    }
    IPState slot_state() const {
        return FilterSlotNP.getState();
    }
    void set_slot_state(IPState state) {
        FilterSlotNP.setState(state);
    }
    void send_slot() {
        FilterSlotNP.apply();
    }

    bool names_defined() const {
        return FilterNameTP.size() > 0;
    }
    int name_count() const {
        return static_cast<int>(FilterNameTP.size());
    }
    // The index is not checked, so i must be below name_count(). A null text becomes "", since a
    // std::string must not be built from null.
    std::string name_text(int i) const {
        const char *text = FilterNameTP[i].getText();
        return text ? text : "";
    }
    void set_name_text(int i, const std::string &text) {
        FilterNameTP[i].setText(text);
    }
    void set_names_state(IPState state) {
        FilterNameTP.setState(state);
    }
    void send_names() {
        FilterNameTP.apply();
    }
    bool is_names(const char *name) const {
        return FilterNameTP.isNameMatch(name);
    }
    void fill_names(const std::vector<NameElement> &elements) {
        // Emptied first, so that a wheel with fewer filters keeps no names of the one before.
        FilterNameTP.resize(0);
        for (const NameElement &element : elements) {
            INDI::WidgetText text;
            text.fill(element.name, element.label, element.text);
            FilterNameTP.push(std::move(text));
        }
        // Taking the group from FILTER_SLOT puts both properties on the same tab.
        FilterNameTP.fill(getDeviceName(), "FILTER_NAME", "Filter", FilterSlotNP.getGroupName(),
                          IP_RW, 0, IPS_IDLE);
        FilterNameTP.shrink_to_fit();
    }
#else
    int slot_max() const {
        return static_cast<int>(FilterSlotN[0].max);
    }
    void set_slot_range(int min, int max) {
        FilterSlotN[0].min = min;
        FilterSlotN[0].max = max;
    }
    void set_slot_value(int slot) {
        FilterSlotN[0].value = slot;
    }
    IPState slot_state() const {
        return FilterSlotNP.s;
    }
    void set_slot_state(IPState state) {
        FilterSlotNP.s = state;
    }
    void send_slot() {
        IDSetNumber(&FilterSlotNP, nullptr);
    }

    bool names_defined() const {
        // The vector and its elements are separate pointers here, and both must exist before a
        // name is read.
        return FilterNameTP != nullptr && FilterNameT != nullptr;
    }
    int name_count() const {
        return names_defined() ? FilterNameTP->ntp : 0;
    }
    std::string name_text(int i) const {
        const char *text = FilterNameT[i].text;
        return text ? text : "";
    }
    void set_name_text(int i, const std::string &text) {
        // Copies the text into memory the element owns, so the caller's string may go afterwards.
        IUSaveText(&FilterNameT[i], text.c_str());
    }
    void set_names_state(IPState state) {
        if (FilterNameTP != nullptr) FilterNameTP->s = state;
    }
    void send_names() {
        if (FilterNameTP != nullptr) IDSetText(FilterNameTP, nullptr);
    }
    bool is_names(const char *name) const {
        // The null test comes first because comparing a std::string with a null pointer is
        // undefined.
        return FilterNameTP != nullptr && name != nullptr &&
               std::string(FilterNameTP->name) == name;
    }
    void fill_names(const std::vector<NameElement> &elements) {
        // The texts come from malloc, so they are freed one by one before the array that points to
        // them. ntp still holds the old count here; IUFillTextVector() below replaces it.
        if (FilterNameT != nullptr && FilterNameTP != nullptr)
            for (int i = 0; i < FilterNameTP->ntp; ++i) std::free(FilterNameT[i].text);
        delete[] FilterNameT;
        const int count = static_cast<int>(elements.size());
        // The trailing parentheses zero the elements, so none starts with an indeterminate text
        // pointer.
        FilterNameT = new IText[elements.size()]();
        for (int i = 0; i < count; ++i)
            IUFillText(&FilterNameT[i], elements[i].name.c_str(), elements[i].label.c_str(),
                       elements[i].text.c_str());
        IUFillTextVector(FilterNameTP, FilterNameT, count, getDeviceName(), "FILTER_NAME", "Filter",
                         FilterSlotNP.group, IP_RW, 0, IPS_IDLE);
    }
#endif
};

}  // namespace tavo::indi

// The dialog of a stand-alone start: the four lists of the program's own automation object.
#pragma once

#include <QDialog>

#include "platform/objlink.h"

class QListWidget;

class CZindleDlg : public QDialog {
 public:
  // autoDispatch: the program's own automation object, asked to enumerate at initialisation and
  // by "&Enumerate".
  explicit CZindleDlg(win::IDispatch* autoDispatch, QWidget* parent = nullptr);
  ~CZindleDlg() override;

  // The target of WM_LIST_RESET and WM_LIST_ADD_STRING, on the thread that made the dialog.
  win::HWND GetSafeHwnd() const { return m_target.GetSafeHwnd(); }
  QListWidget* List(int index) const;

 private:
  class MessageTarget : public win::Window {
   public:
    explicit MessageTarget(CZindleDlg* dlg) : m_dlg(dlg) {}

   protected:
    win::LRESULT WndProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

   private:
    CZindleDlg* m_dlg;
  };

  void OnInitDialog();
  void OnEnumerate();
  void Enumerate();

  win::IDispatch* m_pAutoDispatch;
  QListWidget* m_lists[4] = {};
  MessageTarget m_target{this};
};

// answer_message_box: waits for a message box on the desktop of its Wine prefix, checks its
// caption, its text and that it has no owner, and presses OK, as a person at the screen would.
//
// Usage: answer_message_box CAPTION TEXT SECONDS
// Exit status: 0 the box was found, matched and answered; 1 a box was found that does not match
// (it is still answered, so that the program under test can end); 2 no box within SECONDS.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The text of a message box is the static control with this id, on Windows and under Wine.
#define MESSAGE_BOX_TEXT_ID 0xFFFF

struct search {
  HWND box;
};

static BOOL CALLBACK find_box(HWND window, LPARAM context) {
  char class_name[32];
  if (!IsWindowVisible(window) || GetClassNameA(window, class_name, sizeof(class_name)) == 0 ||
      strcmp(class_name, "#32770") != 0) {
    return TRUE;
  }
  ((search*)context)->box = window;
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: answer_message_box CAPTION TEXT SECONDS\n");
    return 2;
  }
  const char* want_caption = argv[1];
  const char* want_text = argv[2];
  DWORD limit_ms = (DWORD)atoi(argv[3]) * 1000;

  search found = {NULL};
  DWORD start = GetTickCount();
  while (found.box == NULL) {
    EnumWindows(find_box, (LPARAM)&found);
    if (found.box == NULL) {
      if (GetTickCount() - start > limit_ms) {
        printf("answer_message_box: no message box within %s s\n", argv[3]);
        return 2;
      }
      Sleep(100);
    }
  }

  char caption[256] = "";
  char text[256] = "";
  GetWindowTextA(found.box, caption, sizeof(caption));
  GetDlgItemTextA(found.box, MESSAGE_BOX_TEXT_ID, text, sizeof(text));
  HWND owner = GetWindow(found.box, GW_OWNER);
  printf("answer_message_box: caption \"%s\", text \"%s\", owner %p\n", caption, text,
         (void*)owner);

  int status = 0;
  if (strcmp(caption, want_caption) != 0 || strcmp(text, want_text) != 0 || owner != NULL) {
    status = 1;
  }
  // The box's own OK button, pressed as a click, so that the box ends as if a person had.
  HWND ok = GetDlgItem(found.box, IDOK);
  if (ok == NULL) {
    printf("answer_message_box: the box has no OK button\n");
    PostMessageA(found.box, WM_COMMAND, IDOK, 0);
    return 1;
  }
  SendMessageA(ok, BM_CLICK, 0, 0);
  return status;
}

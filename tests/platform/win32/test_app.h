// Identifiers of the test application's resources (test_app.rc). Numbers only: the resource
// compiler reads this file too.
#pragma once

#define IDI_TEST_APP 7

// A form with every kind of control the window system builds.
#define IDD_FORM 100
#define IDC_TREE 1001
#define IDC_NAME 1002
#define IDC_NUMBER 1003
#define IDC_READONLY 1004
#define IDC_GO 1005
#define IDC_BAR 1006
#define IDC_LABEL 1007
#define IDC_GROUP 1008

// A small window with a caption and no system menu, in the shell font.
#define IDD_PLAIN 101
#define IDC_PLAIN_TEXT 1101

// A template in the older DIALOG form, with a default push button.
#define IDD_OLD 102
#define IDC_OLD_OTHER 1201

// A template naming a class the window system does not build.
#define IDD_UNKNOWN_CLASS 103

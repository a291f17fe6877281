// file_names.cpp: the names the updater accepts and proposes, apart from the dialogs that ask
// for them, so that a command line can use the same rules.
#include "fwu.h"

#include <string.h>

const char* bare_file_name(const char* path) {
  const char* slash = strrchr(path, '\\');
  return slash != NULL ? slash + 1 : path;
}

// One row of the DSP file-name table. The first letter may be either case; the rest of the name
// is compared exactly, whole (compared 0) or on its first `compared` characters.
typedef struct _DSP_FILE_RULE {
  const char* name;
  size_t compared;
  BOOL mezzanine;     // the row is for the mezzanine item, else for the board item
  BOOL service_only;  // full images: only in service mode
  DSP_WRITER writer;
  UCHAR target;
  LONG update_only;
} DSP_FILE_RULE;

// The mezzanine rows do not look at the mezzanine's kind: the name says which DSP writer runs.
static const DSP_FILE_RULE dsp_file_rules[] = {
    {"K718image.bin", 0, FALSE, TRUE, DSP_WRITER_718, 0, 0},
    {"K718update.bin", 0, FALSE, FALSE, DSP_WRITER_718, 0, 1},
    {"K742image.bin", 0, TRUE, TRUE, DSP_WRITER_718, 1, 0},
    {"K742update.bin", 0, TRUE, FALSE, DSP_WRITER_718, 1, 1},
    {"K806image", 9, TRUE, TRUE, DSP_WRITER_806, 1, 0},
    {"K806update", 10, TRUE, FALSE, DSP_WRITER_806, 1, 1},
};

static BOOL dsp_file_rule_matches(const DSP_FILE_RULE* rule, const char* bare_name) {
  if (bare_name[0] != 'K' && bare_name[0] != 'k') {
    return FALSE;
  }
  if (rule->compared == 0) {
    return strcmp(bare_name + 1, rule->name + 1) == 0;
  }
  return strncmp(bare_name + 1, rule->name + 1, rule->compared - 1) == 0;
}

BOOL choose_dsp_file(const char* bare_name, BOOL mezzanine_selected, UCHAR service_mode,
                     DSP_FILE_CHOICE* choice) {
  for (size_t i = 0; i < sizeof(dsp_file_rules) / sizeof(dsp_file_rules[0]); i++) {
    const DSP_FILE_RULE* rule = &dsp_file_rules[i];
    if (!rule->mezzanine != !mezzanine_selected || (rule->service_only && !service_mode)) {
      continue;
    }
    if (dsp_file_rule_matches(rule, bare_name)) {
      choice->writer = rule->writer;
      choice->target = rule->target;
      choice->update_only = rule->update_only;
      return TRUE;
    }
  }
  return FALSE;
}

// Copies a text field of an info record, which comes from the board's flash: a field without
// a terminator ends at its last byte and never runs on into the next one.
static void copy_field(char* text, const char* field, size_t field_size) {
  size_t n = 0;
  while (n < field_size && field[n] != '\0') {
    text[n] = field[n];
    n++;
  }
  text[n] = '\0';
}

// An erased field begins with 0xFF; the K806's record also counts a field that begins with 0 as
// missing.
static BOOL field_missing(const char* field, BOOL k806) {
  UCHAR first = (UCHAR)field[0];
  return first == 0xFF || (k806 && first == 0);
}

// "K718top.pof" written on 05/03/2012 gives "K718top(05_03_2012).bin"; an erased carrier record
// gives "k718(00_00_0000).bin". A name without a dot keeps no opening parenthesis.
void backup_file_name(const FW_INFO_BLOCK* record, USHORT kind, char* name) {
  BOOL k806 = kind == K718_KIND_WITH_K806;
  char file_part[sizeof(record->file_name) + 1];
  char date_part[sizeof(record->date) + 1];

  if (field_missing(record->file_name, k806)) {
    strcpy(file_part, k806 ? "k806(" : "k718(");
  } else {
    copy_field(file_part, record->file_name, sizeof(record->file_name));
    char* dot = strchr(file_part, '.');
    if (dot != NULL) {
      dot[0] = '(';
      dot[1] = '\0';
    }
  }

  if (field_missing(record->date, k806)) {
    strcpy(date_part, "00_00_0000");
  } else {
    copy_field(date_part, record->date, sizeof(record->date));
    for (char* c = date_part; *c != '\0'; c++) {
      if (*c == '/') {
        *c = '_';
      }
    }
  }
  snprintf(name, FILE_NAME_BUFFER_SIZE, "%s%s).bin", file_part, date_part);
}

void stamp_fw_info(FW_INFO_BLOCK* record, const char* bare_name, int day, int month, int year) {
  size_t n = strlen(bare_name);
  if (n > sizeof(record->file_name) - 1) {
    n = sizeof(record->file_name) - 1;
  }
  memcpy(record->file_name, bare_name, n);
  record->file_name[n] = '\0';

  char date[sizeof(record->date)];
  snprintf(date, sizeof(date), "%2.2d/%2.2d/%d", day, month, year);
  memcpy(record->date, date, strlen(date) + 1);
}

/* Usage: workbook-ceiling CELLS ROWS OUT.xlsx TMPDIR
 *
 * The library's ceiling for kqtagreport's workbook: writes ROWS rows of the cells in CELLS (made by
 * bench/report-workbook-cells from a workbook kqtagreport wrote for one copy of a scan) straight
 * through libxlsxwriter in its constant-memory mode, to the same sheets with the same heads,
 * formats, frozen row, filters and buffers of the rows' temporary files, and nothing else: no input
 * is read or parsed, no total counted, no width measured.
 * Copy k of the rows carries "copy-K" in its texts where the copy's label stood, as the copies of
 * bench/report-make-lines do. The folder table and the summary (a few per cent of the cells) are
 * left out (1 to 3 % of the sheets' XML). Build: cc -O2 workbook-ceiling.c $(pkg-config --cflags --libs xlsxwriter) */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xlsxwriter.h>

enum { kFiles = 0, kAttention = 1 };

struct cell {
    int sheet;       /* kFiles or kAttention */
    char type;       /* 's' text, 'n' number, 'b' boolean */
    lxw_col_t col;
    int format;      /* index into formats, or -1 */
    long labelAt;    /* where the copy's label goes into the text, or -1 */
    char *text;      /* the text without the label, or the number's or boolean's digits */
    double number;
};

struct row {
    struct cell *cells;
    size_t count;
};

static void fail(const char *what) {
    fprintf(stderr, "workbook-ceiling: %s\n", what);
    exit(1);
}

static void checked(lxw_error error, const char *what) {
    if (error != LXW_NO_ERROR) {
        fprintf(stderr, "workbook-ceiling: %s: %s\n", what, lxw_strerror(error));
        exit(1);
    }
}

/* The field's escapes undone in place (\\ \t \n); the offset of the first "\c", which stands for
 * the copy's label and is taken out, or -1. */
static long unescape(char *text) {
    char *out = text;
    long labelAt = -1;
    for (char *in = text; *in; ++in) {
        if (*in != '\\' || in[1] == '\0') {
            *out++ = *in;
            continue;
        }
        ++in;
        if (*in == 't') *out++ = '\t';
        else if (*in == 'n') *out++ = '\n';
        else if (*in == 'c' && labelAt < 0) labelAt = out - text;
        else *out++ = *in;
    }
    *out = '\0';
    return labelAt;
}

int main(int argc, char **argv) {
    if (argc != 5) fail("usage: workbook-ceiling CELLS ROWS OUT.xlsx TMPDIR");
    FILE *in = fopen(argv[1], "r");
    if (in == NULL) fail("cannot open the cells");
    long long total = atoll(argv[2]);
    if (total < 1 || total > 1048575) fail("ROWS: 1 to 1048575, the rows of one sheet");

    /* Line 1: the number formats; line 2: the heads of Files, line 3: of Needs a look; then one
     * line per row of the scan: its cells, tab-separated, each SHEET TYPE COLUMN:FORMAT:VALUE. */
    char *line = NULL;
    size_t capacity = 0;
    char *formatCodes[16];
    int formatCount = 0;
    char *heads[2][32];
    int headCount[2] = {0, 0};
    struct row *rows = NULL;
    size_t rowCount = 0;
    for (int number = 0; getline(&line, &capacity, in) > 0; ++number) {
        line[strcspn(line, "\n")] = '\0';
        char *save = NULL;
        if (number == 0) {
            for (char *f = strtok_r(line, "\t", &save); f && formatCount < 16; f = strtok_r(NULL, "\t", &save))
                formatCodes[formatCount++] = strdup(f);
            continue;
        }
        if (number <= 2) {
            for (char *f = strtok_r(line, "\t", &save); f && headCount[number - 1] < 32; f = strtok_r(NULL, "\t", &save)) {
                unescape(f);
                heads[number - 1][headCount[number - 1]++] = strdup(f);
            }
            continue;
        }
        rows = realloc(rows, (rowCount + 1) * sizeof *rows);
        struct row *row = &rows[rowCount++];
        row->cells = NULL;
        row->count = 0;
        for (char *f = strtok_r(line, "\t", &save); f; f = strtok_r(NULL, "\t", &save)) {
            char *column = f + 2, *format = strchr(column, ':'), *value = format ? strchr(format + 1, ':') : NULL;
            if (value == NULL) fail("a damaged cell");
            row->cells = realloc(row->cells, (row->count + 1) * sizeof *row->cells);
            struct cell *cell = &row->cells[row->count++];
            cell->sheet = f[0] == 'A' ? kAttention : kFiles;
            cell->type = f[1];
            cell->col = (lxw_col_t) atoi(column);
            cell->format = atoi(format + 1);
            cell->labelAt = unescape(value + 1);
            cell->text = strdup(value + 1);
            cell->number = strtod(cell->text, NULL);
        }
    }
    free(line);
    fclose(in);
    if (rowCount == 0) fail("no rows");

    lxw_workbook_options options = {.constant_memory = LXW_TRUE, .tmpdir = argv[4], .use_zip64 = LXW_TRUE};
    lxw_workbook *book = workbook_new_opt(argv[3], &options);
    if (book == NULL) fail("cannot start the workbook");
    lxw_format *head = workbook_add_format(book);
    format_set_bold(head);
    format_set_bottom(head, LXW_BORDER_THIN);
    lxw_format *formats[16];
    for (int i = 0; i < formatCount; ++i) {
        formats[i] = workbook_add_format(book);
        format_set_num_format(formats[i], formatCodes[i]);
    }
    lxw_worksheet *summary = workbook_add_worksheet(book, "Summary");
    lxw_worksheet *sheets[2];
    sheets[kAttention] = workbook_add_worksheet(book, "Needs a look");
    lxw_worksheet *folders = workbook_add_worksheet(book, "Folders");
    sheets[kFiles] = workbook_add_worksheet(book, "Files");
    if (!summary || !sheets[kAttention] || !folders || !sheets[kFiles]) fail("cannot add the sheets");
    /* The rows' temporary files with kqtagreport's buffer, before anything is written to them. */
    for (int s = 0; s < 2; ++s) {
        if (sheets[s]->optimize_tmpfile) setvbuf(sheets[s]->optimize_tmpfile, malloc(256 << 10), _IOFBF, 256 << 10);
    }
    checked(worksheet_write_string(summary, 0, 0, "ceiling", NULL), "cell");
    checked(worksheet_write_string(folders, 0, 0, "Folder", head), "cell");
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < headCount[s]; ++c) checked(worksheet_write_string(sheets[s], 0, (lxw_col_t) c, heads[s][c], head), "cell");
        worksheet_set_landscape(sheets[s]);
        worksheet_freeze_panes(sheets[s], 1, 0);
        checked(worksheet_repeat_rows(sheets[s], 0, 0), "header");
    }

    long long copies = (total + (long long) rowCount - 1) / (long long) rowCount;
    int digits = snprintf(NULL, 0, "%lld", copies);
    lxw_row_t at[2] = {1, 1};
    char text[65536];
    for (long long written = 0; written < total; ++written) {
        long long copy = written / (long long) rowCount;
        const struct row *row = &rows[written % (long long) rowCount];
        int attention = 0;
        for (size_t i = 0; i < row->count; ++i) {
            const struct cell *cell = &row->cells[i];
            lxw_worksheet *sheet = sheets[cell->sheet];
            lxw_row_t r = at[cell->sheet];
            lxw_format *format = cell->format > 0 && cell->format <= formatCount ? formats[cell->format - 1] : NULL;
            attention |= cell->sheet == kAttention;
            if (cell->type == 'n') {
                checked(worksheet_write_number(sheet, r, cell->col, cell->number, format), "cell");
            } else if (cell->type == 'b') {
                checked(worksheet_write_boolean(sheet, r, cell->col, cell->number != 0, format), "cell");
            } else if (cell->labelAt < 0) {
                checked(worksheet_write_string(sheet, r, cell->col, cell->text, format), "cell");
            } else {
                snprintf(text, sizeof text, "%.*s" "copy-%0*lld%s", (int) cell->labelAt, cell->text, digits, copy,
                         cell->text + cell->labelAt);
                checked(worksheet_write_string(sheet, r, cell->col, text, format), "cell");
            }
        }
        ++at[kFiles];
        if (attention) ++at[kAttention];
    }
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < headCount[s]; ++c) checked(worksheet_set_column(sheets[s], (lxw_col_t) c, (lxw_col_t) c, 20, NULL), "width");
        checked(worksheet_autofilter(sheets[s], 0, 0, at[s] - 1, (lxw_col_t) (headCount[s] - 1)), "filter");
    }
    checked(workbook_close(book), "close");
    return 0;
}

# What every reader shares: the form of the result (`as`), the declared
# columns of a table (`columns`) and what to make of integers beyond 2^53
# (`bigint`). The tables themselves are built natively, column by column.

column_prototypes <- c("logical", "integer", "double", "character", "list")

# The options of a reader, checked once: list(table, columns, bigint,
# threads), where bigint is the code the native routines take.
reader_options <- function(as, columns, bigint, threads = 1L, at = NULL, flatten = FALSE) {
  as <- match.arg(as, c("list", "data.frame"))
  bigint <- match.arg(bigint, c("refuse", "string", "integer64"))
  if (bigint == "integer64" && !requireNamespace("bit64", quietly = TRUE)) {
    stop("bigint = \"integer64\" needs the bit64 package: install.packages(\"bit64\")",
         call. = FALSE)
  }
  if (!is.null(columns)) {
    if (as != "data.frame") stop("`columns` applies to as = \"data.frame\"", call. = FALSE)
    check_columns(columns)
  }
  if (!isTRUE(flatten) && !isFALSE(flatten)) stop("`flatten` must be TRUE or FALSE", call. = FALSE)
  if (flatten && (as != "data.frame" || !is.null(columns))) {
    stop("`flatten` applies to as = \"data.frame\" without `columns`", call. = FALSE)
  }
  list(table = as == "data.frame", columns = columns, flatten = flatten,
       bigint = match(bigint, c("refuse", "string", "integer64")) - 1L,
       threads = check_threads(threads), at = check_at(at))
}

# A JSON Pointer (RFC 6901): "" for the whole document, else steps that
# each begin with "/", in which "~" is only "~0" ("~") or "~1" ("/").
check_at <- function(at) {
  if (is.null(at)) return(NULL)
  if (!is.character(at) || length(at) != 1L || is.na(at) ||
      !(identical(at, "") || startsWith(at, "/")) || grepl("~([^01]|$)", at)) {
    stop(paste("`at` must be NULL or one JSON Pointer (RFC 6901): \"\" for the whole document,",
               "or steps like \"/data/0/items\", with \"~0\" for ~ and \"~1\" for /"),
         call. = FALSE)
  }
  enc2utf8(at)
}

# The threads a call uses when given NULL (the default, unless the option
# kestle.threads is set): two where R CMD check limits a package's cores (as
# CRAN asks), else every core R sees, up to a ceiling past which more workers
# stopped helping in bench/threads.R. A read's workers only load texts ahead
# of R's thread, which converts them in order: on 15 cores, 8 workers kept
# it busy and more only competed for the lock and the cores (every core was
# up to 2x slower than 8). A data frame's rows kept gaining up to every
# core measured. Either way the native side starts no more workers than
# there are tasks (256 texts, a block of rows), so a small input uses few.
machine_threads <- function(ceiling = .Machine$integer.max) {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(limit) && !identical(toupper(limit), "FALSE")) return(2L)
  # Counted once a session: detectCores() runs a command, and every call
  # of every reader and writer asks.
  if (is.null(machine$cores)) {
    # The cores the process may run on (taskset, a cpuset), else the
    # machine's.
    cores <- .Call(ks_usable_cores)
    if (is.na(cores)) cores <- parallel::detectCores()
    machine$cores <- if (is.na(cores)) 1L else as.integer(cores)
  }
  min(machine$cores, as.integer(ceiling))
}
machine <- new.env(parent = emptyenv())
read_ceiling <- 8L
write_ceiling <- 16L

# The default count of a read, for the native side to ask only when a text
# is large enough to be split.
machine_read_threads <- function() machine_threads(read_ceiling)

# An explicit count is used as given; NULL is the machine's, up to the
# ceiling of the kind of call.
check_threads <- function(threads, ceiling = read_ceiling) {
  if (is.null(threads)) return(machine_threads(ceiling))
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != floor(threads) || threads > 1024) {
    stop("`threads` must be a whole number of threads from 1 to 1024", call. = FALSE)
  }
  as.integer(threads)
}

check_columns <- function(columns) {
  types <- vapply(columns, prototype_type, "")
  if (!is.list(columns) || is.object(columns) || is.null(names(columns)) ||
      anyNA(names(columns)) || any(!nzchar(names(columns))) || anyDuplicated(names(columns)) ||
      !all(types %in% column_prototypes)) {
    stop(paste("`columns` must be a named list of prototypes, one per column, with unique",
               "names: logical(), integer(), double(), character(), list(),",
               "as.Date(character()), as.POSIXct(character(), tz = \"UTC\") or",
               "factor(levels = ...) with its levels"), call. = FALSE)
  }
}

# A prototype's type; the classes a column may take are read from text as
# the writers write them (dates = "iso8601", factors = "labels").
prototype_type <- function(p) {
  if (!is.object(p)) return(typeof(p))
  if (identical(class(p), "Date") && typeof(p) == "double") return("double")
  if (identical(class(p), c("POSIXct", "POSIXt")) && typeof(p) == "double") return("double")
  # A factor without levels could hold nothing but NA.
  if (is.factor(p) && typeof(p) == "integer" && length(levels(p)) > 0L) return("integer")
  "classed"
}

# One document, an array of objects, as a data frame.
parse_table <- function(json, options) {
  .Call(ks_table_document, json, options$columns, options$bigint, options$threads,
        options$at, options$flatten)
}

# A builder of a table's rows, flattened when asked. One given as names_of
# lends the new one its columns' names and paths, so that a flattened name
# made twice across chunks is refused as in one table.
new_table <- function(options, names_of = NULL) {
  .Call(ks_table_new, options$columns, options$flatten, names_of)
}

# Texts, one record each, as a data frame; a refusal names its element.
parse_table_each <- function(x, options) {
  builder <- new_table(options)
  withCallingHandlers(
    .Call(ks_table_each, builder, x, options$bigint, options$threads, options$at),
    kestle_parse_error = function(e) {
      e$index <- table_current(builder) + 1L
      stop(e)
    }
  )
  .Call(ks_table_finish, builder)
}

# The number of rows when the row names are integers, else -1. Integer row
# names are positions (what `[` leaves of the rows it kept), not data, and
# are not written; text ones may be data and are refused, unless there are
# no rows to name. R keeps automatic ones compact; reading them through
# attr() would make all n.
automatic_rows <- function(df) {
  info <- .row_names_info(df, 1L)
  n <- abs(info)
  if (n == 0L || info < 0L || is.integer(attr(df, "row.names"))) n else -1
}

# The builder's rows so far, the record of this call that it is reading, and
# where that record's line starts in the block.
table_rows <- function(builder) builder[[1L]][[1L]]
table_current <- function(builder) builder[[1L]][[5L]]
table_offset <- function(builder) builder[[1L]][[7L]]

# A data frame's rows as JSON (mode 0: one array, 3: indented; 1: JSON Lines
# bytes; 2: a text per row), rows [from, to). A refusal of a row names it in
# `field` (the stream's record or index), counted from `first`.
encode_table <- function(df, mode, from = 0, to = nrow(df), field = NULL, first = 0,
                         rows = automatic_rows(df), threads = 1L, arrays = FALSE) {
  # The routine's mode, plus 4 for each row as an array of its values.
  if (arrays) mode <- mode + 4L
  # A vector of this call's own (never a shared constant), set in place by the
  # routine to the row it is writing; -1 until it writes one, as a refusal
  # of the whole frame names no row.
  current <- -1L + integer(1)
  withCallingHandlers(
    .Call(ks_table_encode, df, mode, c(from, to, rows), current, threads),
    kestle_encode_error = function(e) {
      if (!is.null(field) && current[[1L]] >= 0L) {
        e[[field]] <- as.integer(first + current[[1L]] - from + 1L)
      }
      stop(e)
    }
  )
}

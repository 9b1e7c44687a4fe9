\name{kestle_tables}
\alias{kestle_tables}
\title{Records as data frames, and data frames as records}
\description{
The readers (\code{\link{json_parse}()}, \code{\link{json_read}()},
\code{\link{ndjson_parse}()}, \code{\link{ndjson_read}()}) take
\code{as = "data.frame"}: the records (the objects of an array, or one per
text or line) become the rows of a data frame, built column by column
without an R object per value. The writers take a data frame and write one
object per row.
}
\section{Reading}{
Without \code{columns}, one rule decides each column's type from the
field's values across the records. No value is ever changed to fit a type.
\tabular{ll}{
  \strong{values that are not null} \tab \strong{column}\cr
  all \code{true}/\code{false} \tab logical\cr
  all integers within R's integer range (-2^31, R's NA, is outside it) \tab integer\cr
  integers and reals, or integers beyond R's range (to 2^53) \tab double, exact\cr
  all strings \tab character, marked UTF-8\cr
  integers, some beyond 2^53, with \code{bigint = "string"} or \code{"integer64"} \tab character of every integer's digits, or \code{integer64}\cr
  anything else: objects, arrays, kinds mixed \tab list: each cell what \code{json_parse()} gives (\code{null} is \code{NULL})\cr
  none (every value null or absent) \tab logical, all \code{NA}
}
\code{null} and an absent field are \code{NA} in an atomic column. Columns
come in the order in which their keys first appear; row names are
automatic; no records give a data frame of 0 rows and 0 columns.

With \code{columns = list(id = integer(), name = character(), score =
double(), tags = list())} the data frame has exactly those columns, in that
order, of those types; other fields are not converted. Integers fit
\code{double()}; anything fits \code{list()}. A value that does not fit is
a \code{kestle_parse_error} with code \code{column_type}, the field's JSON
Pointer in \code{path} (\code{/score} in a record, \code{/3/score} in a
document) and its record or index. A record that is not an object is
refused with code \code{not_an_object}, a document that is not an array
with \code{not_an_array}.
}
\section{Writing}{
A data frame (a data.table or a tibble too) given to
\code{\link{json_encode}()} or \code{\link{json_write}()} is written as an
array of row objects; given to \code{\link{ndjson_encode}()} or
\code{\link{ndjson_write}()}, as one object per row. Columns may be
logical, integer, double, character, \code{bit64::integer64} or lists (each
cell by the list mapping). In a table \code{NA} and \code{null} are the
same: \code{NA} in an atomic column is written \code{null}, the one place
where \code{NA} is written, and it reads back as \code{NA}.

Refused, with a \code{kestle_encode_error} whose \code{path} names the row
and column (\code{/12/score}) and a hint: \code{NaN} and infinities;
factor columns unless \code{factors = "labels"} writes their labels; Date
and POSIXct columns unless \code{dates = "iso8601"} writes them as ISO 8601
text; other classed columns; nested data frame columns; row names that are
text, when there are rows (a data frame of no rows is written as no rows,
\code{[]} or nothing, whatever its row names). Integer row names (what
\code{df[i, ]} leaves) are positions, not data, and are not written. A
column under \code{I()} is written as the column without it, so
\code{df$tags <- I(list(...))} makes a list column.
}
\section{Round trip}{
\code{json_parse(json_encode(df), as = "data.frame", columns = lapply(df,
function(x) x[0]))} is identical to \code{df} for such columns, and for
Date, POSIXct and factor columns written with \code{dates = "iso8601"} and
\code{factors = "labels"} (time zone and levels included; jsonlite and
yyjsonr users restore them by hand with \code{as.Date()},
\code{as.POSIXct()} and \code{factor()}). Without
\code{columns} the type rule holds, so a double column of whole numbers
comes back as integer.
}
\examples{
people <- json_parse(
  '[{"id": 1, "name": "Ann", "tags": ["a"]}, {"id": 2, "score": 0.5}]',
  as = "data.frame"
)
str(people)
json_encode(people)
json_parse(json_encode(people), as = "data.frame",
           columns = list(id = double(), score = double()))
}
\seealso{\code{\link{json_parse}}, \code{\link{ndjson_read}}, \code{\link{json_encode}}}

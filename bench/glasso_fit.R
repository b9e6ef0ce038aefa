# Fits R glasso on a sample covariance and times it inside R (data transfer excluded).
# args: s_file p lambda thr repeats out_file times_file
# Diagonal unpenalized (penalize.diagonal = FALSE). Writes the precision (p x p float64) of
# the first fit and a JSON with the first call's time and the timed repeats.
args <- commandArgs(trailingOnly = TRUE)
p <- as.integer(args[2])
s <- readBin(args[1], "double", n = as.numeric(p) * p)
dim(s) <- c(p, p)
lambda <- as.numeric(args[3]); thr <- as.numeric(args[4]); repeats <- as.integer(args[5])
out_file <- args[6]; times_file <- args[7]
suppressMessages(library(glasso))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit_common.R"))
base_rss <- rss_mb()
fit1 <- function() glasso(s, rho = lambda, penalize.diagonal = FALSE, thr = thr, maxit = 1e5)
invisible(time_fits(fit1, repeats, times_file, base_rss,
                    save = function(fit) writeBin(as.vector(fit$wi), out_file)))

# The BMCONV command: command line, file names, safe replacement of targets.

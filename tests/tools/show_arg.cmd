@echo off
rem Writes its first argument, exactly as cmd hands it to the script (%1, quotes included), to
rem standard error. %1 is used and never %~1: the launch keeps every quote of %1 paired, so the
rem characters inside stay text on this line too, whereas %~1 would strip the outer pair. %1 is
rem never empty (it has its quotes), so a plain echo cannot turn into "echo is on".
>&2 echo %1

@echo off
echo Quorvane 1.0.0

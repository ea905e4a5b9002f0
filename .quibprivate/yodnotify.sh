#!/bin/sh
pgrep -x sleep
if [ "$?" -eq "1" ]; then
(
sleep 15
for i in '/tmp/quibhomegVCeiO/.quib'/*; do
echo "message=0x01020001 $ACTION" > "$i" &
pid=$!
sleep 2
ps $pid > /dev/null
if [ "$?" -eq "0" ]; then
cat "$i" > /dev/null
fi
done
) & 
fi

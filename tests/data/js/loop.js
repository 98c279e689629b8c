new CallLeg().log("loop started");
for (;;) {
}

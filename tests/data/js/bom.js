new CallLeg().log("a script with a byte-order mark");

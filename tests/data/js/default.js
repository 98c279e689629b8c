new CallLeg().log("default script ran");

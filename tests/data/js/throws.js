new CallLeg().log("about to throw");
throw new Error("scripted failure");

var leg = new CallLeg();
leg.createCall("no-protocol-here");
leg.log("not reached");

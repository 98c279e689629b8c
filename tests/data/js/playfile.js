var leg = new CallLeg();
leg.log("playFile without a leg=" + leg.playFile("unattached.raw"));
leg.createCall("test|1000");
leg.log("uuid=" + leg.uuid);
leg.playFile("missing.raw");
leg.log("not reached");

var leg = new CallLeg();
leg.createCall("test|1000");
leg.log("uuid=" + leg.uuid);
leg.hangup();
leg.log("after a bare hangup=" + leg.cause);
leg.hangup(true);
leg.log("after hangup=" + leg.cause);

// SPDX-License-Identifier: Apache-2.0
package org.jetbrains.annotations;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * Compile-time stand-in for the nullability annotation of this name, which Kotlin reads from
 * class files to type a Java result or parameter as nullable. Only KorvelAPI is compiled against
 * it, and it is never packed into korvel.jar: the class files name the annotation (class
 * retention), and Kotlin, javac and the VM need its class neither to read them nor to run them,
 * so an application carries no dependency, and one that has the real annotations jar meets no
 * second copy of the class.
 */
@Documented
@Retention(RetentionPolicy.CLASS)
@Target({ElementType.METHOD, ElementType.FIELD, ElementType.PARAMETER, ElementType.LOCAL_VARIABLE})
public @interface Nullable {
  String value() default "";
}
